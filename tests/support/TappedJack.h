#pragma once

#include "PortTap.h"
#include "platform/Clock.h"
#include "platform/jack/JackMidiService.h"

namespace tarvello::test {

// The services the program runs on, on the JACK server that JACK_DEFAULT_SERVER names: its own
// JACK client, with a tap on the program's ports that notes what crosses them in the cycle.
struct TappedJack {
  JackMidiService jack{"Tarvello"};
  PortTap midi{jack};
  const MonotonicClock clock;
};

}  // namespace tarvello::test
