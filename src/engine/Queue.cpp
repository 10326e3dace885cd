/*
 * Links messages into a list ordered by DueTime and unlinks them when they are deleted. Insert
 * finds the place, InsertBefore does the linking, and Free deletes the node, whose destructor
 * repairs its neighbours and its mark. The sentinels override the calls that would break the ends
 * of the list.
 */
#include "Queue.h"

#include "Errors.h"

namespace tarvello {

TMidiOutMessage::~TMidiOutMessage() {
  // Without this the list would start a later walk from a deleted node.
  if (mark_ != nullptr) *mark_ = nullptr;
  // Either neighbour may be null: for a node never linked, or a sentinel at its outer side.
  if (Prev != nullptr) Prev->Next = Next;
  if (Next != nullptr) Next->Prev = Prev;
}

void TMidiOutMessage::InsertAfter(TMidiOutMessage* node) {
  node->Next = Next;
  node->Prev = this;
  // Uses the old successor, so it must come before Next is overwritten.
  Next->Prev = node;
  Next = node;
}

void TMidiOutMessage::InsertBefore(TMidiOutMessage* node) {
  node->Next = this;
  node->Prev = Prev;
  Prev->Next = node;
  Prev = node;
}

void TMidiOutMessage::Free() {
  delete this;
}

void TSingularNode::Send() {
  throw Exception("This object cannot send message.");
}

void TSingularNode::Free() {
  throw Exception("This object cannot Free().");
}

void TPrimordialNode::InsertBefore(TMidiOutMessage*) {
  throw EListError("Cannot add node before this object.");
}

TTerminusNode::TTerminusNode(TDateTime now) {
  DueTime = now + kLifetimeDays;
}

void TTerminusNode::InsertAfter(TMidiOutMessage*) {
  throw EListError("Cannot add node after this object.");
}

TMidiOutMessageList::TMidiOutMessageList(TDateTime now)
    : head_(new TPrimordialNode), tail_(new TTerminusNode(now)) {
  head_->Next = tail_;
  tail_->Prev = head_;
}

TMidiOutMessageList::~TMidiOutMessageList() {
  Clear();
  head_->DestroySentinel();
  tail_->DestroySentinel();
}

void TMidiOutMessageList::Insert(TMidiOutMessage* message) {
  // The tail is due later than any message, so the walk needs no end test.
  TMidiOutMessage* cursor = First();
  while (cursor->DueTime <= message->DueTime)
    cursor = cursor->Next;
  cursor->InsertBefore(message);
}

void TMidiOutMessageList::Insert(TMidiOutMessage* message, std::uint32_t delayMs) {
  TMidiOutMessage*& mark = marks_[delayMs];
  TMidiOutMessage* cursor = First();
  // With a mark due at 5 and a message due at 6, the walk starts behind the mark. A mark due later
  // than the message would start it too far back, so the front is used.
  if (mark != nullptr && mark->DueTime <= message->DueTime) cursor = mark->Next;
  while (cursor->DueTime <= message->DueTime)
    cursor = cursor->Next;
  cursor->InsertBefore(message);
  // The old message must let go of the entry first, or its deletion would clear the mark that now
  // names the new one.
  if (mark != nullptr) mark->mark_ = nullptr;
  mark = message;
  message->mark_ = &mark;
}

void TMidiOutMessageList::Clear() {
  // Each Free unlinks the first node, so First() moves on until only the tail is left.
  while (First() != tail_)
    First()->Free();
}

}  // namespace tarvello
