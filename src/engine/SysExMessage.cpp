#include "engine/SysExMessage.h"

#include <cstring>

#include "engine/Engine.h"

namespace tarvello {

SysExMessage::SysExMessage(Engine& engine, std::span<const std::uint8_t> bytes)
    : engine_(engine),
      length_(static_cast<std::uint32_t>(bytes.size())),
      data_(std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size() + 1)) {
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  dueTime = engine.now();
}

void SysExMessage::send() {
  for (int device = 0; device < engine_.midiOutCount(); ++device) {
    engine_.midiOut(device).sendLong({data_.get(), length_});
  }
}

}  // namespace tarvello
