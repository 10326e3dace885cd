#include "engine/SoundingRecord.h"

#include <algorithm>

namespace tarvello {

bool isRelease(std::uint32_t msg) {
  const std::uint32_t status = msg & 0xF0, data1 = msg >> 8 & 0x7F, data2 = msg >> 16 & 0x7F;
  if (status == 0x80 || (status == 0x90 && data2 == 0)) return true;
  const bool pedal = data1 == 64 || data1 == 66 || data1 == 67;
  return status == 0xB0 && ((pedal && data2 < 64) || data1 >= 120);
}

SoundingRecord::SoundingRecord(int devices) {
  sounding_.reserve(static_cast<std::size_t>(devices));
  for (int device = 0; device < devices; ++device)
    addDevice();
}

void SoundingRecord::addDevice() {
  sounding_.push_back(0);
  const auto words = (sounding_.size() + kWordBits - 1) / kWordBits;
  if (words == notes_[0][0].size()) return;
  for (auto& channel : notes_) {
    for (DeviceSet& began : channel)
      began.resize(words, 0);
  }
  for (auto& channel : pedals_) {
    for (DeviceSet& pressed : channel)
      pressed.resize(words, 0);
  }
}

void SoundingRecord::clear() {
  for (auto& channel : notes_) {
    for (DeviceSet& began : channel)
      std::fill(began.begin(), began.end(), 0);
  }
  for (auto& channel : pedals_) {
    for (DeviceSet& pressed : channel)
      std::fill(pressed.begin(), pressed.end(), 0);
  }
  std::fill(sounding_.begin(), sounding_.end(), 0);
}

int SoundingRecord::pedalIndex(int controller) {
  switch (controller) {
    case 64:
      return 0;  // sustain
    case 66:
      return 1;  // sostenuto
    case 67:
      return 2;  // soft
    default:
      return -1;
  }
}

void SoundingRecord::press(DeviceSet& set, int device) {
  std::uint64_t& bits = word(set, device);
  if ((bits & bit(device)) != 0) return;
  bits |= bit(device);
  ++sounding_[static_cast<std::size_t>(device)];
}

void SoundingRecord::lift(DeviceSet& set) {
  forEach(set, [this](int device) { --sounding_[static_cast<std::size_t>(device)]; });
  std::fill(set.begin(), set.end(), 0);
}

}  // namespace tarvello
