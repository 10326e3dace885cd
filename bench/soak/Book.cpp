/*
 * Keeps the queue of missing entries and the count by key in step: skipping adds to both, taking
 * back lowers only the count.
 */
#include "Book.h"

namespace soak {

void Book::skip(const Awaited& entry) {
  missing.push_back(entry);
  ++stillMissing[entry.key];
}

bool Book::takeMissing(const Key& key) {
  const auto found = stillMissing.find(key);
  if (found == stillMissing.end()) return false;
  // A key at zero must go, since waiting() takes any entry left in the map as something still
  // missing.
  if (--found->second == 0) stillMissing.erase(found);
  return true;
}

}  // namespace soak
