/*
 * Links nodes by pointer changes alone; the destructor joins the neighbours again and clears the
 * mark.
 */
#include "engine/QueuedMessage.h"

namespace tarvello {

QueuedMessage::~QueuedMessage() {
  if (mark_ != nullptr) *mark_ = nullptr;
  if (prev != nullptr) prev->next = next;
  if (next != nullptr) next->prev = prev;
}

void QueuedMessage::insertAfter(QueuedMessage* node) {
  node->next = next;
  node->prev = this;
  // next still names the old successor; were it set first, node would become its own predecessor.
  next->prev = node;
  next = node;
}

void QueuedMessage::insertBefore(QueuedMessage* node) {
  node->next = this;
  node->prev = prev;
  prev->next = node;
  prev = node;
}

void QueuedMessage::free() {
  delete this;
}

}  // namespace tarvello
