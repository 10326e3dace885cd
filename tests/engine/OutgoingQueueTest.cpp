#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Errors.h"
#include "OutgoingQueue.h"

namespace tarvello {
namespace {

// A message that writes its name into a shared log when sent and when freed.
class NamedMessage : public QueuedMessage {
 public:
  NamedMessage(std::string name, DateTime due, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {
    DueTime = due;
  }
  ~NamedMessage() override { log_.push_back("free " + name_); }
  void Send() override { log_.push_back("send " + name_); }

 private:
  std::string name_;
  std::vector<std::string>& log_;
};

class OutgoingQueueTest : public testing::Test {
 protected:
  void insert(const std::string& name, DateTime due) {
    queue.Insert(new NamedMessage(name, due, log));
  }

  // The drain as the engine runs it: everything due at time t.
  void drain(DateTime t) {
    while (t >= queue.First()->DueTime) {
      queue.First()->Send();
      queue.First()->Free();
    }
  }

  // Walks the chain both ways and checks that it is intact.
  std::vector<DateTime> dueTimes() const {
    std::vector<DateTime> times;
    for (QueuedMessage* node = queue.First(); node != queue.Tail(); node = node->Next) {
      EXPECT_EQ(node->Next->Prev, node);
      times.push_back(node->DueTime);
    }
    EXPECT_EQ(queue.Head()->Prev, nullptr);
    EXPECT_EQ(queue.Tail()->Next, nullptr);
    EXPECT_EQ(queue.Head()->Next->Prev, queue.Head());
    return times;
  }

  std::vector<std::string> log;
  OutgoingQueue queue{100.0};
};

TEST_F(OutgoingQueueTest, AnEmptyQueueSendsNothing) {
  EXPECT_EQ(queue.First(), queue.Tail());
  EXPECT_EQ(queue.Head()->DueTime, 0.0);
  EXPECT_DOUBLE_EQ(queue.Tail()->DueTime, 100.0 + 36524.22);
  drain(200.0);
  EXPECT_TRUE(log.empty());
}

TEST_F(OutgoingQueueTest, MessagesLeaveInDueTimeOrderAndEqualTimesInArrivalOrder) {
  insert("late", 3.0);
  insert("first of two", 2.0);
  insert("early", 1.0);
  insert("second of two", 2.0);
  EXPECT_EQ(dueTimes(), (std::vector<DateTime>{1.0, 2.0, 2.0, 3.0}));
  drain(2.0);
  EXPECT_EQ(log, (std::vector<std::string>{"send early", "free early", "send first of two",
                                           "free first of two", "send second of two",
                                           "free second of two"}));
  EXPECT_EQ(dueTimes(), (std::vector<DateTime>{3.0}));
}

TEST_F(OutgoingQueueTest, ClearFreesEveryMessageAndKeepsTheSentinelsLinked) {
  insert("a", 1.0);
  insert("b", 2.0);
  queue.Clear();
  EXPECT_EQ(log, (std::vector<std::string>{"free a", "free b"}));
  EXPECT_EQ(queue.Head()->Next, queue.Tail());
  EXPECT_EQ(queue.Tail()->Prev, queue.Head());
}

TEST_F(OutgoingQueueTest, SentinelsRefuseAndTheListStaysUnchanged) {
  insert("a", 1.0);
  std::vector<std::string> strayLog;
  NamedMessage* stray = new NamedMessage("stray", 1.0, strayLog);
  const auto expectError = [](auto action, const char* message, bool listError) {
    try {
      action();
      ADD_FAILURE() << "no error for " << message;
    } catch (const EListError& error) {
      EXPECT_TRUE(listError);
      EXPECT_STREQ(error.what(), message);
    } catch (const Exception& error) {
      EXPECT_FALSE(listError);
      EXPECT_STREQ(error.what(), message);
    }
  };
  expectError([&] { queue.Head()->InsertBefore(stray); }, "Cannot add node before this object.",
              true);
  expectError([&] { queue.Tail()->InsertAfter(stray); }, "Cannot add node after this object.",
              true);
  expectError([&] { queue.Head()->Free(); }, "This object cannot Free().", false);
  expectError([&] { queue.Tail()->Free(); }, "This object cannot Free().", false);
  expectError([&] { queue.Tail()->Send(); }, "This object cannot send message.", false);
  EXPECT_EQ(dueTimes(), (std::vector<DateTime>{1.0}));
  EXPECT_EQ(stray->Next, nullptr);
  stray->Free();
}

// A message that only carries a number.
class NumberedMessage : public QueuedMessage {
 public:
  NumberedMessage(int n, DateTime due) : number(n) { DueTime = due; }
  void Send() override {}
  const int number;
};

std::vector<int> numbers(const OutgoingQueue& queue) {
  std::vector<int> order;
  for (QueuedMessage* node = queue.First(); node != queue.Tail(); node = node->Next) {
    order.push_back(static_cast<NumberedMessage*>(node)->number);
  }
  return order;
}

// The insertion that starts from the last message of the same delay puts every message where
// the walk from the front does, whatever the arrivals, delays, delay changes and drains.
TEST(QueueInsertion, FromTheMarkOfItsDelayMatchesTheWalkFromTheFront) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    const std::uint32_t choices[] = {0, 1, 5, 10, 1000, 9999};
    std::uint32_t delays[4] = {0, 10, 1000, 9999};
    OutgoingQueue walked(0.0);
    OutgoingQueue marked(0.0);
    double nowMs = 0;
    for (int n = 0; n < 3000; ++n) {
      switch (random() % 10) {
        case 0:  // a delay changes
          delays[random() % 4] = choices[random() % 6];
          break;
        case 1:  // a drain frees what is due
          for (OutgoingQueue* queue : {&walked, &marked}) {
            while (nowMs / kMillisecondsPerDay >= queue->First()->DueTime)
              queue->First()->Free();
          }
          break;
        default: {
          nowMs += static_cast<double>(random() % 3);  // equal arrival times too
          const std::uint32_t delay = delays[random() % 4];
          const DateTime due = (nowMs + delay) / kMillisecondsPerDay;
          walked.Insert(new NumberedMessage(n, due));
          marked.Insert(new NumberedMessage(n, due), delay);
        }
      }
    }
    ASSERT_EQ(numbers(marked), numbers(walked)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tarvello
