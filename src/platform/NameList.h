#pragma once

#include <QString>
#include <vector>

#include "platform/Notifier.h"

namespace tarvello {

// An unsorted list of names whose look-up ignores letter case and finds the first match.
// onChange fires after every append, delete, exchange or replacement.
class NameList {
 public:
  NameList() = default;
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  virtual ~NameList() = default;

  int count() const { return static_cast<int>(items_.size()); }
  const QString& operator[](int index) const { return items_.at(static_cast<size_t>(index)); }
  const std::vector<QString>& items() const { return items_; }

  // Position of the first entry equal to name without regard to case, or -1.
  int indexOf(const QString& name) const;

  int add(const QString& name);
  void remove(int index);
  void exchange(int first, int second);
  void put(int index, const QString& name);

  //! Fires after the content changed; runs on the thread that changed it.
  Notifier<NameList*> onChange;

 private:
  std::vector<QString> items_;
};

}  // namespace tarvello
