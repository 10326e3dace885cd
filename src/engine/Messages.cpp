/*
 * Delivers MIDI messages through the engine: a short one to at most one device, a long one to each
 * output in turn.
 */
#include "Messages.h"

#include <cstring>

#include "Engine.h"

namespace tarvello {

TMidiOutShortMessage::TMidiOutShortMessage(TTarvelloEngine& engine, std::uint32_t msg,
                                           TDateTime due, int device)
    : Channel(static_cast<std::uint8_t>(msg & 0x0F)), Msg(msg), Device(device), engine_(engine) {
  DueTime = due;
}

void TMidiOutShortMessage::Send() {
  const int device = Device == kByChannel ? engine_.RoutedDevice(Channel) : Device;
  // A negative device means no route, and the message is dropped silently.
  if (device >= 0) engine_.MidiOut(device).SendShort(Msg);
  // Only a message bound to a device is reported back, after its send.
  if (Device != kByChannel) engine_.SoundingMessageLeft(Device);
}

// The bytes are copied, so the caller's buffer may go once this returns.
TMidiOutLongMessage::TMidiOutLongMessage(TTarvelloEngine& engine, const std::uint8_t* data,
                                         std::int32_t length)
    : Length(length),
      engine_(engine),
      data_(std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<size_t>(length) + 1)) {
  // With length 0, data may be null, since nothing is copied.
  if (length > 0) std::memcpy(data_.get(), data, static_cast<size_t>(length));
  DueTime = engine.Now();
}

void TMidiOutLongMessage::Send() {
  for (int device = 0; device < engine_.MidiOutCount(); ++device) {
    engine_.MidiOut(device).SendLong(data_.get(), static_cast<std::uint32_t>(Length));
  }
}

}  // namespace tarvello
