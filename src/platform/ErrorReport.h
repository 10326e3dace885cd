#pragma once

#include <exception>
#include <functional>

namespace tarvello {

// Where errors go that no caller can take back, such as a settings write that fails while the
// user plays or an object is destroyed. The default reporter writes the message to standard
// error.
using ErrorReporter = std::function<void(const std::exception&)>;

void setErrorReporter(ErrorReporter reporter);
void reportError(const std::exception& error);

// Runs a store that nothing may wait for: a failure is reported, not raised, so that what the
// user did stands and the stores after it still run.
template <typename Store>
void storeReportingErrors(Store store) {
  try {
    store();
  } catch (const std::exception& error) {
    reportError(error);
  }
}

}  // namespace tarvello
