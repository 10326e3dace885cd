#include "NameList.h"

#include <utility>

namespace tarvello {

int NameList::IndexOf(const QString& name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].compare(name, Qt::CaseInsensitive) == 0) return static_cast<int>(i);
  }
  return -1;
}

int NameList::Add(const QString& name) {
  items_.push_back(name);
  OnChange(this);
  return Count() - 1;
}

void NameList::Delete(int index) {
  items_.erase(items_.begin() + index);
  OnChange(this);
}

void NameList::Exchange(int first, int second) {
  std::swap(items_.at(static_cast<size_t>(first)), items_.at(static_cast<size_t>(second)));
  OnChange(this);
}

void NameList::Put(int index, const QString& name) {
  items_.at(static_cast<size_t>(index)) = name;
  OnChange(this);
}

}  // namespace tarvello
