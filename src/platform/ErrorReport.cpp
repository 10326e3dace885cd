/*
 * Holds the one process-wide reporter that errors go to, with standard error as the fallback while
 * it is empty.
 */
#include "platform/ErrorReport.h"

#include <cstdio>

namespace tarvello {
namespace {

ErrorReporter& reporter() {
  // Built on first use, so it is ready even during static initialisation.
  static ErrorReporter current;
  return current;
}

}  // namespace

void setErrorReporter(ErrorReporter newReporter) {
  reporter() = std::move(newReporter);
}

void reportError(const std::exception& error) {
  if (reporter()) {
    reporter()(error);
  } else {
    std::fprintf(stderr, "tarvello: %s\n", error.what());
  }
}

}  // namespace tarvello
