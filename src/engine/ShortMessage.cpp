/*
 * Settles where a short message goes only in send, so a channel rerouted while it waited is
 * followed, unless a target was fixed when it was made.
 */
#include "engine/ShortMessage.h"

#include "engine/QueueRouter.h"

namespace tarvello {

ShortMessage::ShortMessage(QueueRouter& router, std::uint32_t message, Clock::time_point due,
                           int target)
    : channel(static_cast<std::uint8_t>(message & 0x0F)),
      msg(message),
      device(target),
      router_(router) {
  dueTime = due;
}

void ShortMessage::send() {
  const int to = device == kByChannel ? router_.routedDevice(channel) : device;
  // A negative device, as from a channel without a route, sends nothing.
  if (to >= 0) router_.output(to).sendShort(msg);
  if (device != kByChannel) router_.soundingMessageLeft(device);
}

}  // namespace tarvello
