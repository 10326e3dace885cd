#pragma once

#include "Clock.h"
#include "PortTap.h"
#include "RtMidiService.h"
#include "ThreadTimerService.h"

namespace tarvello::test {

// The services the program runs on, on the JACK server that JACK_DEFAULT_SERVER names, with
// a tap on the program's own ports.
struct TappedJack {
  RtMidiService jack{"Tarvello"};
  PortTap midi{jack};
  ThreadTimerService timers;
  const MonotonicClock clock;
};

}  // namespace tarvello::test
