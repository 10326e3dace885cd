/*
 * Gives libjack one function for both its errors and its information, which prints or drops each
 * message by a switch that can change at any time.
 */
#include "platform/jack/JackMessages.h"

#include <jack/jack.h>

#include <atomic>
#include <cstdio>

namespace tarvello {

namespace {

std::atomic<bool> verbose{false};

void message(const char* text) {
  if (verbose) std::fprintf(stderr, "jack: %s\n", text);
}

}  // namespace

void setJackVerbose(bool on) {
  verbose = on;
}

void silenceJackUnlessVerbose() {
  jack_set_error_function(&message);
  jack_set_info_function(&message);
}

}  // namespace tarvello
