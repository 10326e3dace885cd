#pragma once

#include <pthread.h>

namespace tarvello {

// Asks for real-time scheduling for the calling thread, which carries live MIDI; where the
// system refuses it, the thread runs on as it was.
void raiseToRealTimePriority();

// A mutex for what the MIDI threads share with the window thread. While a real-time thread
// waits for it, the thread that holds it runs at that thread's priority (priority
// inheritance): a window thread preempted while it holds the lock would otherwise hold the
// MIDI back for as long as the desktop keeps it from the processor.
class RealTimeMutex {
 public:
  RealTimeMutex();
  ~RealTimeMutex();
  RealTimeMutex(const RealTimeMutex&) = delete;
  RealTimeMutex& operator=(const RealTimeMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};

}  // namespace tarvello
