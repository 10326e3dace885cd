/*
 * Keeps a linked list of targets for each key and pedal of each input, all drawn from one pool of
 * entries allocated at construction. press takes an entry from the free list and lift gives a
 * whole list back, and both adjust the device counts, so an entry is either free or counted once.
 */
#include "engine/SoundingRecord.h"

#include <algorithm>

namespace tarvello {

bool isRelease(std::uint32_t msg) {
  const std::uint32_t status = msg & 0xF0, data1 = msg >> 8 & 0x7F, data2 = msg >> 16 & 0x7F;
  if (status == 0x80 || (status == 0x90 && data2 == 0)) return true;
  const bool pedal = data1 == 64 || data1 == 66 || data1 == 67;
  // A pedal at 63 is a release and at 64 is not; controllers from 120 up are channel mode
  // messages, such as All Notes Off (123).
  return status == 0xB0 && ((pedal && data2 < 64) || data1 >= 120);
}

SoundingRecord::SoundingRecord(int devices)
    : entries_(kEntries),
      noteHeads_(static_cast<std::size_t>(kInputs * kChannels * kKeys), kEnd),
      pedalHeads_(static_cast<std::size_t>(kInputs * kChannels * kPedals), kEnd),
      sounding_(static_cast<std::size_t>(devices), 0) {
  clear();
}

void SoundingRecord::clear() {
  std::fill(noteHeads_.begin(), noteHeads_.end(), kEnd);
  std::fill(pedalHeads_.begin(), pedalHeads_.end(), kEnd);
  // Chains every entry into the free list, 0 to 1 to 2 and so on, the last ending in kEnd.
  for (std::size_t index = 0; index < entries_.size(); ++index)
    entries_[index].next =
        index + 1 < entries_.size() ? static_cast<std::uint16_t>(index + 1) : kEnd;
  free_ = 0;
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

bool SoundingRecord::press(std::uint16_t& head, const Target& target, bool note) {
  const auto device = static_cast<std::size_t>(target.device);
  // A negative device turns into a huge index here and is refused as well.
  if (device >= sounding_.size()) return false;
  // Points at the link rather than the entry, so an empty list and a longer one are extended the
  // same way.
  std::uint16_t* tail = &head;
  for (; *tail != kEnd; tail = &entries_[*tail].next) {
    const Target& held = entries_[*tail].target;
    // Already held counts as success, so a repeated Note On is still sent but adds no second
    // entry.
    if (note ? held.sameNote(target) : held.sameChannel(target)) return true;
  }
  if (free_ == kEnd) return false;
  const std::uint16_t taken = free_;
  free_ = entries_[taken].next;
  entries_[taken] = {target, kEnd};
  *tail = taken;  // in the order pressed, so that the ends go in that order too
  ++sounding_[device];
  return true;
}

void SoundingRecord::lift(std::uint16_t& head) {
  while (head != kEnd) {
    Entry& entry = entries_[head];
    --sounding_[static_cast<std::size_t>(entry.target.device)];
    // Read before the entry joins the free list, which overwrites its link.
    const std::uint16_t next = entry.next;
    entry.next = free_;
    free_ = head;
    head = next;
  }
}

}  // namespace tarvello
