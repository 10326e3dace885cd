#pragma once

#include "platform/Clock.h"

namespace tarvello {

// A node of the outgoing queue: a message due at dueTime, linked between its neighbours.
// Nodes are freed through free(), which the sentinels refuse; deleting a node unlinks it.
class QueuedMessage {
 public:
  QueuedMessage(const QueuedMessage&) = delete;
  QueuedMessage& operator=(const QueuedMessage&) = delete;

  QueuedMessage* next = nullptr;
  QueuedMessage* prev = nullptr;
  Clock::time_point dueTime{};

  // Links node directly behind this one, which must have a successor.
  virtual void insertAfter(QueuedMessage* node);
  // Links node directly ahead of this one, which must have a predecessor.
  virtual void insertBefore(QueuedMessage* node);
  virtual void send() = 0;
  // Unlinks and releases the node, the way the drain and Clear free messages.
  virtual void free();

 protected:
  QueuedMessage() = default;
  virtual ~QueuedMessage();

 private:
  friend class OutgoingQueue;
  // The list's mark that points at this node, cleared when the node goes.
  QueuedMessage** mark_ = nullptr;
};

}  // namespace tarvello
