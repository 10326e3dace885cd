/*
 * Edits a list of names, changing the items first and calling onChange after, so the handler
 * already sees the new content.
 */
#include "platform/NameList.h"

#include <utility>

namespace tarvello {

int NameList::indexOf(const QString& name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].compare(name, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
  }
  return -1;
}

int NameList::add(const QString& name) {
  items_.push_back(name);
  onChange(this);
  return count() - 1;
}

void NameList::remove(int index) {
  // erase checks nothing, so index must lie in 0 to count() - 1; exchange and put throw
  // std::out_of_range instead.
  items_.erase(items_.begin() + index);
  onChange(this);
}

void NameList::exchange(int first, int second) {
  std::swap(items_.at(static_cast<size_t>(first)), items_.at(static_cast<size_t>(second)));
  onChange(this);
}

void NameList::put(int index, const QString& name) {
  items_.at(static_cast<size_t>(index)) = name;
  onChange(this);
}

}  // namespace tarvello
