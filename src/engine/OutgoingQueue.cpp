#include "OutgoingQueue.h"

#include "Errors.h"

namespace tarvello {

void QueueSentinel::Send() {
  throw Exception("This object cannot send message.");
}

void QueueSentinel::Free() {
  throw Exception("This object cannot Free().");
}

void QueueHead::InsertBefore(QueuedMessage*) {
  throw EListError("Cannot add node before this object.");
}

QueueTail::QueueTail(Clock::time_point now) {
  DueTime = now + kLifetime;
}

void QueueTail::InsertAfter(QueuedMessage*) {
  throw EListError("Cannot add node after this object.");
}

OutgoingQueue::OutgoingQueue(Clock::time_point now)
    : head_(new QueueHead), tail_(new QueueTail(now)) {
  head_->Next = tail_;
  tail_->Prev = head_;
}

OutgoingQueue::~OutgoingQueue() {
  Clear();
  head_->DestroySentinel();
  tail_->DestroySentinel();
}

void OutgoingQueue::Insert(QueuedMessage* message) {
  // The tail is due later than any message, so the walk needs no end test.
  QueuedMessage* cursor = First();
  while (cursor->DueTime <= message->DueTime)
    cursor = cursor->Next;
  cursor->InsertBefore(message);
}

void OutgoingQueue::Insert(QueuedMessage* message, std::uint32_t delayMs) {
  QueuedMessage*& mark = marks_[delayMs];
  QueuedMessage* cursor = First();
  if (mark != nullptr && mark->DueTime <= message->DueTime) cursor = mark->Next;
  while (cursor->DueTime <= message->DueTime)
    cursor = cursor->Next;
  cursor->InsertBefore(message);
  if (mark != nullptr) mark->mark_ = nullptr;
  mark = message;
  message->mark_ = &mark;
}

void OutgoingQueue::Clear() {
  while (First() != tail_)
    First()->Free();
}

}  // namespace tarvello
