#include "RealTimeThread.h"

#include <pthread.h>
#include <sched.h>

namespace tarvello {

void RaiseToRealTimePriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace tarvello
