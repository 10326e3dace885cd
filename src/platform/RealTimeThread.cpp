#include "platform/RealTimeThread.h"

#include <sched.h>

namespace tarvello {

// Below the audio server's process threads (a JACK 2 server's clients run at 9 by default,
// PipeWire's at 83 and above): a MIDI thread of ours must never hold back an audio cycle.
constexpr int kPriorityAboveLowest = 4;

void raiseToRealTimePriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + kPriorityAboveLowest;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

RealTimeMutex::RealTimeMutex() {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&mutex_, &attributes);
  pthread_mutexattr_destroy(&attributes);
}

RealTimeMutex::~RealTimeMutex() {
  pthread_mutex_destroy(&mutex_);
}

void RealTimeMutex::lock() {
  pthread_mutex_lock(&mutex_);
}

bool RealTimeMutex::try_lock() {
  return pthread_mutex_trylock(&mutex_) == 0;
}

void RealTimeMutex::unlock() {
  pthread_mutex_unlock(&mutex_);
}

}  // namespace tarvello
