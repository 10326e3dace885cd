#pragma once

#include <exception>
#include <functional>

namespace tarvello {

// Where errors go that no caller can take back, such as a settings write that fails while an
// object is destroyed. The default reporter writes the message to standard error.
using ErrorReporter = std::function<void(const std::exception&)>;

void SetErrorReporter(ErrorReporter reporter);
void ReportError(const std::exception& error);

}  // namespace tarvello
