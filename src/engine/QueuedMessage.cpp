#include "QueuedMessage.h"

namespace tarvello {

QueuedMessage::~QueuedMessage() {
  if (mark_ != nullptr) *mark_ = nullptr;
  if (Prev != nullptr) Prev->Next = Next;
  if (Next != nullptr) Next->Prev = Prev;
}

void QueuedMessage::InsertAfter(QueuedMessage* node) {
  node->Next = Next;
  node->Prev = this;
  Next->Prev = node;
  Next = node;
}

void QueuedMessage::InsertBefore(QueuedMessage* node) {
  node->Next = this;
  node->Prev = Prev;
  Prev->Next = node;
  Prev = node;
}

void QueuedMessage::Free() {
  delete this;
}

}  // namespace tarvello
