#pragma once

#include "Clock.h"

namespace tarvello {

// A node of the outgoing queue: a message due at DueTime, linked between its neighbours.
// Nodes are freed through Free(), which the sentinels refuse; deleting a node unlinks it.
class QueuedMessage {
 public:
  QueuedMessage(const QueuedMessage&) = delete;
  QueuedMessage& operator=(const QueuedMessage&) = delete;

  QueuedMessage* Next = nullptr;
  QueuedMessage* Prev = nullptr;
  Clock::time_point DueTime{};

  // Links node directly behind this one, which must have a successor.
  virtual void InsertAfter(QueuedMessage* node);
  // Links node directly ahead of this one, which must have a predecessor.
  virtual void InsertBefore(QueuedMessage* node);
  virtual void Send() = 0;
  // Unlinks and releases the node, the way the drain and Clear free messages.
  virtual void Free();

 protected:
  QueuedMessage() = default;
  virtual ~QueuedMessage();

 private:
  friend class OutgoingQueue;
  // The list's mark that points at this node, cleared when the node goes.
  QueuedMessage** mark_ = nullptr;
};

}  // namespace tarvello
