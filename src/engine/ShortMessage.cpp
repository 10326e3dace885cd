#include "ShortMessage.h"

#include "Engine.h"

namespace tarvello {

ShortMessage::ShortMessage(Engine& engine, std::uint32_t msg, Clock::time_point due, int device)
    : Channel(static_cast<std::uint8_t>(msg & 0x0F)), Msg(msg), Device(device), engine_(engine) {
  DueTime = due;
}

void ShortMessage::Send() {
  const int device = Device == kByChannel ? engine_.RoutedDevice(Channel) : Device;
  if (device >= 0) engine_.MidiOut(device).SendShort(Msg);
  if (Device != kByChannel) engine_.SoundingMessageLeft(Device);
}

}  // namespace tarvello
