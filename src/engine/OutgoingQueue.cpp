/*
 * Keeps outgoing messages in a doubly linked list sorted by due time, with a sentinel at each end
 * so that linking needs no special case for an empty queue. Both inserts walk to the first later
 * message and link ahead of it; the one with a delay may start behind that delay's mark.
 */
#include "engine/OutgoingQueue.h"

#include "platform/Errors.h"

namespace tarvello {

void QueueSentinel::send() {
  throw Exception("This object cannot send message.");
}

void QueueSentinel::free() {
  throw Exception("This object cannot Free().");
}

void QueueHead::insertBefore(QueuedMessage*) {
  throw ListError("Cannot add node before this object.");
}

QueueTail::QueueTail(Clock::time_point now) {
  dueTime = now + kLifetime;
}

void QueueTail::insertAfter(QueuedMessage*) {
  throw ListError("Cannot add node after this object.");
}

OutgoingQueue::OutgoingQueue(Clock::time_point now)
    : head_(new QueueHead), tail_(new QueueTail(now)) {
  head_->next = tail_;
  tail_->prev = head_;
}

OutgoingQueue::~OutgoingQueue() {
  clear();
  // Sentinels go last, because clear() compares with tail_, and not through free(), which throws
  // for them.
  head_->destroySentinel();
  tail_->destroySentinel();
}

void OutgoingQueue::insert(QueuedMessage* message) {
  // The tail is due later than any message, so the walk needs no end test.
  QueuedMessage* cursor = first();
  while (cursor->dueTime <= message->dueTime)
    cursor = cursor->next;
  cursor->insertBefore(message);
}

void OutgoingQueue::insert(QueuedMessage* message, std::chrono::milliseconds delay) {
  // A delay used for the first time gets a null mark, and the walk starts at the front. The
  // reference stays valid when the map grows, so messages may keep its address.
  QueuedMessage*& mark = marks_[delay.count()];
  QueuedMessage* cursor = first();
  if (mark != nullptr && mark->dueTime <= message->dueTime) cursor = mark->next;
  while (cursor->dueTime <= message->dueTime)
    cursor = cursor->next;
  cursor->insertBefore(message);
  if (mark != nullptr) mark->mark_ = nullptr;
  mark = message;
  message->mark_ = &mark;
}

void OutgoingQueue::clear() {
  while (first() != tail_)
    first()->free();
}

}  // namespace tarvello
