#pragma once

namespace tarvello {

// Asks for real-time scheduling for the calling thread, which carries live MIDI; where the
// system refuses it, the thread runs on as it was.
void RaiseToRealTimePriority();

}  // namespace tarvello
