/*
 * Checks the order, the ownership and the links of a queue of timed messages kept as a doubly
 * linked list between two sentinels. The fixture's messages log their sending and freeing, so a
 * test reads from one log what left the queue and when it was destroyed. Draining sends and frees
 * from the front until the first message is not yet due; the tail sentinel, due about a century
 * ahead, ends that loop on an empty queue. A randomized test then compares the two ways of
 * inserting on equal streams of arrivals, delay changes and drains.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/OutgoingQueue.h"
#include "platform/Errors.h"

namespace tarvello {
namespace {

// The time this many milliseconds after the clock's epoch.
Clock::time_point atMs(double milliseconds) {
  // The cast cuts off what is finer than the clock's tick. Equal arguments give equal time points,
  // which the tests for messages due at the same time rely on.
  return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::milli>(milliseconds));
}

// A message that writes its name into a shared log when sent and when freed.
class NamedMessage : public QueuedMessage {
 public:
  NamedMessage(std::string name, Clock::time_point due, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {
    dueTime = due;
  }
  // Logging from the destructor shows that the object was really destroyed, not just unlinked.
  ~NamedMessage() override { log_.push_back("free " + name_); }
  void send() override { log_.push_back("send " + name_); }

 private:
  std::string name_;
  // Held by reference, so the log must outlive the message.
  std::vector<std::string>& log_;
};

class OutgoingQueueTest : public testing::Test {
 protected:
  void insert(const std::string& name, Clock::time_point due) {
    // The queue takes over the raw pointer; the message is destroyed through free or clear, not by
    // the test.
    queue.insert(new NamedMessage(name, due, log));
  }

  // The drain as the engine runs it: everything due at time t.
  void drain(Clock::time_point t) {
    // The front is read anew on each pass because free takes the message out and destroys it.
    // There is no check for an empty queue: the tail's due time stops the loop, as long as t lies
    // before it.
    while (t >= queue.first()->dueTime) {
      queue.first()->send();
      queue.first()->free();
    }
  }

  // Walks the chain both ways and checks that it is intact.
  std::vector<Clock::time_point> dueTimes() const {
    std::vector<Clock::time_point> times;
    for (QueuedMessage* node = queue.first(); node != queue.tail(); node = node->next) {
      // For each message this checks the link back from its successor, the tail included. The link
      // from the first node back to the head is checked after the loop, which also covers an empty
      // queue.
      EXPECT_EQ(node->next->prev, node);
      times.push_back(node->dueTime);
    }
    EXPECT_EQ(queue.head()->prev, nullptr);
    EXPECT_EQ(queue.tail()->next, nullptr);
    EXPECT_EQ(queue.head()->next->prev, queue.head());
    return times;
  }

  // Declared before the queue and therefore destroyed after it, so a message freed during the
  // queue's destruction could still write here.
  std::vector<std::string> log;
  OutgoingQueue queue{atMs(100)};
};

TEST_F(OutgoingQueueTest, AnEmptyQueueSendsNothing) {
  EXPECT_EQ(queue.first(), queue.tail());
  EXPECT_EQ(queue.head()->dueTime, Clock::time_point::min());
  // The tail's due time counts from the time given to the constructor, here 100 ms, not from the
  // clock's epoch. 36524.22 days are about 100 years.
  EXPECT_EQ(queue.tail()->dueTime - atMs(100),
            std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, std::chrono::days::period>(36524.22)));
  drain(atMs(200));
  EXPECT_TRUE(log.empty());
}

TEST_F(OutgoingQueueTest, MessagesLeaveInDueTimeOrderAndEqualTimesInArrivalOrder) {
  insert("late", atMs(3));
  insert("first of two", atMs(2));
  insert("early", atMs(1));
  insert("second of two", atMs(2));
  EXPECT_EQ(dueTimes(), (std::vector<Clock::time_point>{atMs(1), atMs(2), atMs(2), atMs(3)}));
  // A message due exactly at the drain's time is sent too, so both messages at 2 ms leave and the
  // one at 3 ms stays.
  drain(atMs(2));
  EXPECT_EQ(log, (std::vector<std::string>{"send early", "free early", "send first of two",
                                           "free first of two", "send second of two",
                                           "free second of two"}));
  EXPECT_EQ(dueTimes(), (std::vector<Clock::time_point>{atMs(3)}));
}

TEST_F(OutgoingQueueTest, ClearFreesEveryMessageAndKeepsTheSentinelsLinked) {
  insert("a", atMs(1));
  insert("b", atMs(2));
  queue.clear();
  EXPECT_EQ(log, (std::vector<std::string>{"free a", "free b"}));
  EXPECT_EQ(queue.head()->next, queue.tail());
  EXPECT_EQ(queue.tail()->prev, queue.head());
}

TEST_F(OutgoingQueueTest, SentinelsRefuseAndTheListStaysUnchanged) {
  insert("a", atMs(1));
  std::vector<std::string> strayLog;
  // Stays outside the queue throughout, so the test keeps ownership and frees it at the end, while
  // its separate log still exists.
  NamedMessage* stray = new NamedMessage("stray", atMs(1), strayLog);
  const auto expectError = [](auto action, const char* message, bool listError) {
    try {
      action();
      ADD_FAILURE() << "no error for " << message;
    } catch (const ListError& error) {
      EXPECT_TRUE(listError);
      EXPECT_STREQ(error.what(), message);
    } catch (const Exception& error) {
      EXPECT_FALSE(listError);
      EXPECT_STREQ(error.what(), message);
    }
  };
  expectError([&] { queue.head()->insertBefore(stray); }, "Cannot add node before this object.",
              true);
  expectError([&] { queue.tail()->insertAfter(stray); }, "Cannot add node after this object.",
              true);
  expectError([&] { queue.head()->free(); }, "This object cannot Free().", false);
  expectError([&] { queue.tail()->free(); }, "This object cannot Free().", false);
  expectError([&] { queue.tail()->send(); }, "This object cannot send message.", false);
  EXPECT_EQ(dueTimes(), (std::vector<Clock::time_point>{atMs(1)}));
  // A refused insertion must not leave the stray message half linked.
  EXPECT_EQ(stray->next, nullptr);
  stray->free();
}

// A message that only carries a number.
class NumberedMessage : public QueuedMessage {
 public:
  NumberedMessage(int n, Clock::time_point due) : number(n) { dueTime = due; }
  void send() override {}
  const int number;
};

std::vector<int> numbers(const OutgoingQueue& queue) {
  std::vector<int> order;
  for (QueuedMessage* node = queue.first(); node != queue.tail(); node = node->next) {
    // The cast is unchecked, so the queue may hold nothing but NumberedMessage objects.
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
    // Changes at random below, so two entries can share a delay and a delay can go out of use and
    // come back later.
    std::uint32_t delays[4] = {0, 10, 1000, 9999};
    OutgoingQueue walked(atMs(0));
    OutgoingQueue marked(atMs(0));
    // Never goes back, so messages with the same delay arrive in order of due time. It grows by at
    // most 2 ms a step and stays within 6000 ms, so messages delayed by 9999 ms are never drained,
    // while shorter delays can come due.
    double nowMs = 0;
    for (int n = 0; n < 3000; ++n) {
      switch (random() % 10) {
        case 0:  // a delay changes
          delays[random() % 4] = choices[random() % 6];
          break;
        case 1:  // a drain frees what is due
          // Both queues are drained at the same time value, so they lose the same messages,
          // possibly including the last one of some delay.
          for (OutgoingQueue* queue : {&walked, &marked}) {
            while (atMs(nowMs) >= queue->first()->dueTime)
              queue->first()->free();
          }
          break;
        default: {
          nowMs += static_cast<double>(random() % 3);  // equal arrival times too
          const std::uint32_t delay = delays[random() % 4];
          const Clock::time_point due = atMs(nowMs + delay);
          // Each queue owns its messages, so each gets an object of its own with the same number
          // and due time.
          walked.insert(new NumberedMessage(n, due));
          marked.insert(new NumberedMessage(n, due), std::chrono::milliseconds(delay));
        }
      }
    }
    // Comparing numbers rather than due times also catches messages with equal times that changed
    // places.
    ASSERT_EQ(numbers(marked), numbers(walked)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace tarvello
