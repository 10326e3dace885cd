/*
 * Keeps, for each channel and key, the device its note began on, together with a count per device
 * that must change in step with it.
 */
#include "Sounding.h"

#include <algorithm>

namespace tarvello {

TSoundingRecord::TSoundingRecord(int devices) : sounding_(static_cast<size_t>(devices), 0) {
  for (auto& channel : notes_)
    channel.fill(kNone);
}

void TSoundingRecord::Clear() {
  for (auto& channel : notes_)
    channel.fill(kNone);
  for (auto& channel : pedals_)
    channel.fill(0);
  std::fill(sounding_.begin(), sounding_.end(), 0);
}

int TSoundingRecord::pedalIndex(int controller) {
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

void TSoundingRecord::setNote(int channel, int note, int device) {
  int& began = notes_[static_cast<size_t>(channel)][static_cast<size_t>(note)];
  // A key struck again while down is counted once: going from device 2 to 5 takes one from 2 and
  // adds one to 5.
  if (began != kNone) --sounding_[static_cast<size_t>(began)];
  began = device;
  if (began != kNone) ++sounding_[static_cast<size_t>(began)];
}

}  // namespace tarvello
