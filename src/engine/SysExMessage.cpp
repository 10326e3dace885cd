#include "SysExMessage.h"

#include <cstring>

#include "Engine.h"

namespace tarvello {

SysExMessage::SysExMessage(Engine& engine, const std::uint8_t* data, std::int32_t length)
    : Length(length),
      engine_(engine),
      data_(std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<size_t>(length) + 1)) {
  if (length > 0) std::memcpy(data_.get(), data, static_cast<size_t>(length));
  DueTime = engine.Now();
}

void SysExMessage::Send() {
  for (int device = 0; device < engine_.MidiOutCount(); ++device) {
    engine_.MidiOut(device).SendLong(data_.get(), static_cast<std::uint32_t>(Length));
  }
}

}  // namespace tarvello
