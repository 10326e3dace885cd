#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/MidiService.h"

namespace tarvello {

// What ends a note or lifts a pedal (a short message, packed with the status in bits 0-7): it
// still goes when it is late, so that nothing is left sounding.
bool isRelease(std::uint32_t msg);

// Where a channel message goes: a device, and there its channel and, for a note, its key and a
// Note On's velocity.
struct Target {
  std::int16_t device = -1;
  std::uint8_t channel = 0;
  std::uint8_t key = 0;
  std::uint8_t velocity = 0;

  bool sameNote(const Target& other) const {
    return device == other.device && channel == other.channel && key == other.key;
  }
  bool sameChannel(const Target& other) const {
    return device == other.device && channel == other.channel;
  }
};

// What sounds where: for each input, channel and key played, the notes its Note Ons began (a
// device, channel and key each; more than one for a layer, or when the key is struck again,
// without a Note Off, after its routing changed), and for each input, channel and held pedal
// (sustain, sostenuto, soft), the device channels that had a press since the pedal was last
// fully up. A Note Off, a Note On with velocity 0 and Polyphonic Key Pressure then go to every
// note their key began; every value of a pedal goes to each device channel that had its press
// and to where the channel is routed now, until the pedal is fully up (0), whatever the routing
// is by then: a continuous pedal's release reaches every synth it damps.
//
// A fixed table: routing a message allocates nothing. Not thread-safe: its owner guards it.
class SoundingRecord {
 public:
  static constexpr int kInputs = static_cast<int>(kInputSlots);
  // Notes and pedals held at once, over every input and device; a Note On beyond is not sent,
  // so that no note sounds that could not be ended.
  static constexpr std::size_t kEntries = 16384;

  explicit SoundingRecord(int devices);

  // Calls send(target) for each place the message goes to, given where it would go now
  // (nowhere for an empty now: a note's end and a pedal still reach where they began); returns
  // false when the message is not one the record follows (it then goes where it would go now).
  template <typename SendTo>
  bool route(std::uint32_t msg, int input, std::span<const Target> now, SendTo send);

  // Notes and pedals down on a device.
  int soundingOn(int device) const { return sounding_.at(static_cast<std::size_t>(device)); }

  // Calls visit(target) for each note that is down.
  template <typename Visit>
  void forEachNote(Visit visit) const {
    for (const std::uint16_t head : noteHeads_)
      forEach(head, visit);
  }
  // Forgets every note and pedal.
  void clear();

 private:
  static constexpr int kChannels = 16;
  static constexpr int kKeys = 128;
  static constexpr int kPedals = 3;
  static constexpr std::uint16_t kEnd = 0xFFFF;

  struct Entry {
    Target target;
    std::uint16_t next = kEnd;
  };

  static int pedalIndex(int controller);
  std::uint16_t& noteHead(int input, int channel, int key) {
    return noteHeads_[static_cast<std::size_t>((input * kChannels + channel) * kKeys + key)];
  }
  std::uint16_t& pedalHead(int input, int channel, int pedal) {
    return pedalHeads_[static_cast<std::size_t>((input * kChannels + channel) * kPedals + pedal)];
  }
  template <typename Visit>
  void forEach(std::uint16_t head, Visit visit) const {
    for (std::uint16_t at = head; at != kEnd; at = entries_[at].next)
      visit(entries_[at].target);
  }
  // Adds the target to the end of the list unless an equal one is there (same note, or for a pedal
  // same channel), counting it as sounding on its device; false when the table is full.
  bool press(std::uint16_t& head, const Target& target, bool note);
  // Empties the list, counting each of its targets as sounding one less.
  void lift(std::uint16_t& head);

  std::vector<Entry> entries_;
  std::uint16_t free_ = kEnd;
  std::vector<std::uint16_t> noteHeads_;
  std::vector<std::uint16_t> pedalHeads_;
  std::vector<int> sounding_;  // by device
};

template <typename SendTo>
bool SoundingRecord::route(std::uint32_t msg, int input, std::span<const Target> now, SendTo send) {
  const int status = static_cast<int>(msg & 0xF0);
  const int channel = static_cast<int>(msg & 0x0F);
  const int data1 = static_cast<int>(msg >> 8 & 0x7F);
  const int data2 = static_cast<int>(msg >> 16 & 0x7F);
  const bool noteOn = status == 0x90 && data2 > 0;
  const bool noteOff = status == 0x80 || (status == 0x90 && data2 == 0);
  if (input < 0 || input >= kInputs) input = 0;
  if (noteOn || noteOff || status == 0xA0) {
    std::uint16_t& began = noteHead(input, channel, data1);
    if (noteOn) {
      // A note that cannot be recorded is not sent: nothing could end it.
      for (const Target& target : now) {
        if (press(began, target, true)) send(target);
      }
      return true;
    }
    if (began != kEnd) {
      forEach(began, send);
    } else {
      for (const Target& target : now)
        send(target);
    }
    if (noteOff) lift(began);
    return true;
  }
  const int pedal = status == 0xB0 ? pedalIndex(data1) : -1;
  if (pedal < 0) return false;
  std::uint16_t& pressed = pedalHead(input, channel, pedal);
  if (data2 >= 64) {
    for (const Target& target : now)
      press(pressed, target, false);
  }
  forEach(pressed, [&](const Target& target) {
    bool routedNow = false;
    for (const Target& other : now)
      routedNow = routedNow || other.sameChannel(target);
    if (!routedNow) send(target);
  });
  if (data2 == 0) lift(pressed);  // fully up
  for (const Target& target : now)
    send(target);
  return true;
}

}  // namespace tarvello
