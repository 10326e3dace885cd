#pragma once

#include <QString>
#include <vector>

#include "Notifier.h"

namespace tarvello {

// An unsorted list of names whose look-up ignores letter case and finds the first match.
// OnChange fires after every append, delete, exchange or replacement.
class NameList {
 public:
  NameList() = default;
  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;
  virtual ~NameList() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  const QString& operator[](int index) const { return items_.at(static_cast<size_t>(index)); }
  const std::vector<QString>& Items() const { return items_; }

  // Position of the first entry equal to name without regard to case, or -1.
  int IndexOf(const QString& name) const;

  int Add(const QString& name);
  void Delete(int index);
  void Exchange(int first, int second);
  void Put(int index, const QString& name);

  //! Fires after the content changed; runs on the thread that changed it.
  Notifier<NameList*> OnChange;

 private:
  std::vector<QString> items_;
};

}  // namespace tarvello
