#pragma once

#include <chrono>
#include <unordered_map>

#include "engine/QueuedMessage.h"
#include "platform/Clock.h"

namespace tarvello {

// The two sentinels: they can be neither sent nor freed; only their list releases them.
class QueueSentinel : public QueuedMessage {
 public:
  void send() override;
  void free() override;

 protected:
  QueueSentinel() = default;
  ~QueueSentinel() override = default;

 private:
  friend class OutgoingQueue;
  void destroySentinel() { delete this; }
};

// The head: due in the distant past; nothing goes before it.
class QueueHead : public QueueSentinel {
 public:
  void insertBefore(QueuedMessage* node) override;

 private:
  friend class OutgoingQueue;
  QueueHead() { dueTime = Clock::time_point::min(); }
  ~QueueHead() override = default;
};

// The tail: due about a hundred years after its creation; nothing goes after it.
class QueueTail : public QueueSentinel {
 public:
  static constexpr auto kLifetime = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::chrono::days::period>(36524.22));
  void insertAfter(QueuedMessage* node) override;

 private:
  friend class OutgoingQueue;
  explicit QueueTail(Clock::time_point now);
  ~QueueTail() override = default;
};

// The messages in due-time order between the two sentinels; equal due times keep the order
// of arrival. The list owns every message from its insertion until it is freed. It takes no
// lock: its owner keeps insertion and the drain apart.
class OutgoingQueue {
 public:
  explicit OutgoingQueue(Clock::time_point now);
  ~OutgoingQueue();
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  QueuedMessage* head() const { return head_; }
  QueuedMessage* tail() const { return tail_; }
  // The message due first; the tail when the queue is empty.
  QueuedMessage* first() const { return head_->next; }

  // Places message behind every message due at or before it, walking from the front.
  void insert(QueuedMessage* message);
  // The same place, found from the message inserted last with the same delay: arrivals move
  // forward in time, so that one is due no later than this one, and neither is every message
  // ahead of it. A long delay then costs a few steps instead of a walk past the whole queue.
  void insert(QueuedMessage* message, std::chrono::milliseconds delay);
  void clear();

 private:
  QueueHead* head_;
  QueueTail* tail_;
  // Per delay, the message inserted last with it, while it is still queued.
  std::unordered_map<std::chrono::milliseconds::rep, QueuedMessage*> marks_;
};

}  // namespace tarvello
