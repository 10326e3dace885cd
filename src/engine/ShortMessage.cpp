#include "engine/ShortMessage.h"

#include "engine/Engine.h"

namespace tarvello {

ShortMessage::ShortMessage(Engine& engine, std::uint32_t message, Clock::time_point due, int target)
    : channel(static_cast<std::uint8_t>(message & 0x0F)),
      msg(message),
      device(target),
      engine_(engine) {
  dueTime = due;
}

void ShortMessage::send() {
  const int to = device == kByChannel ? engine_.routedDevice(channel) : device;
  if (to >= 0) engine_.midiOut(to).sendShort(msg);
  if (device != kByChannel) engine_.soundingMessageLeft(device);
}

}  // namespace tarvello
