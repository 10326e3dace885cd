#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvello {

// What ends a note or lifts a pedal (a short message, packed with the status in bits 0-7): it
// still goes when it is late, so that nothing is left sounding.
bool isRelease(std::uint32_t msg);

// What sounds where: for each input channel and note, the output devices its Note Ons went to
// since it was last ended (more than one when a key is struck again, without a Note Off, after
// its channel moved), and for each channel and held pedal (sustain, sostenuto, soft), the
// devices that had a press since the pedal was last fully up. A Note Off, a Note On with
// velocity 0 and Polyphonic Key Pressure then go to every device where their note began; every
// value of a pedal goes to each device that had its press and to the channel's device now,
// until the pedal is fully up (0), whatever the channel is assigned to by then: a continuous
// pedal's release reaches every synth it damps.
//
// A fixed table: routing a message allocates nothing; only a device added grows it. Not
// thread-safe: its owner guards it.
class SoundingRecord {
 public:
  explicit SoundingRecord(int devices);
  // One more device, with the next id.
  void addDevice();

  // Calls send(device) for each device the message goes to, given the device its channel is
  // assigned to now (-1 for none: a note's end and a pedal still reach where they began);
  // returns false when the message is not one the record follows (it then
  // routes by its channel when it is sent, as any other message).
  template <typename SendTo>
  bool route(std::uint32_t msg, int current, SendTo send);

  // Notes and pedals down on a device.
  int soundingOn(int device) const { return sounding_.at(static_cast<std::size_t>(device)); }

  // Calls visit(device) for each device where a note that is down began.
  template <typename Visit>
  void forEachNoteDevice(int channel, int note, Visit visit) const {
    forEach(notes_[static_cast<std::size_t>(channel)][static_cast<std::size_t>(note)], visit);
  }
  // Forgets every note and pedal.
  void clear();

 private:
  static constexpr int kChannels = 16;
  static constexpr int kNotes = 128;
  static constexpr int kPedals = 3;
  static constexpr int kNone = -1;
  static constexpr int kWordBits = 64;

  // The devices that had a pedal's press, one bit each.
  using DeviceSet = std::vector<std::uint64_t>;

  static int pedalIndex(int controller);
  static std::uint64_t bit(int device) { return std::uint64_t{1} << (device % kWordBits); }
  static std::uint64_t& word(DeviceSet& set, int device) {
    return set[static_cast<std::size_t>(device / kWordBits)];
  }
  template <typename Visit>
  static void forEach(const DeviceSet& set, Visit visit);
  // Adds the device to the set, counting it as sounding there once.
  void press(DeviceSet& set, int device);
  // Empties the set, counting each of its devices as sounding one less.
  void lift(DeviceSet& set);

  std::array<std::array<DeviceSet, kNotes>, kChannels> notes_;
  std::array<std::array<DeviceSet, kPedals>, kChannels> pedals_;
  std::vector<int> sounding_;  // by device
};

template <typename Visit>
void SoundingRecord::forEach(const DeviceSet& set, Visit visit) {
  for (std::size_t index = 0; index < set.size(); ++index) {
    for (std::uint64_t bits = set[index]; bits != 0; bits &= bits - 1)
      visit(static_cast<int>(index) * kWordBits + __builtin_ctzll(bits));
  }
}

template <typename SendTo>
bool SoundingRecord::route(std::uint32_t msg, int current, SendTo send) {
  const int status = static_cast<int>(msg & 0xF0);
  const int channel = static_cast<int>(msg & 0x0F);
  const int data1 = static_cast<int>(msg >> 8 & 0x7F);
  const int data2 = static_cast<int>(msg >> 16 & 0x7F);
  const bool noteOn = status == 0x90 && data2 > 0;
  const bool noteOff = status == 0x80 || (status == 0x90 && data2 == 0);
  const bool routed = current != kNone;
  if (noteOn || noteOff || status == 0xA0) {
    DeviceSet& began = notes_[static_cast<std::size_t>(channel)][static_cast<std::size_t>(data1)];
    if (noteOn) {
      if (!routed) return true;  // nowhere to begin; a note already down keeps its devices
      press(began, current);
      send(current);
      return true;
    }
    bool any = false;
    forEach(began, [&](int device) {
      any = true;
      send(device);
    });
    if (!any && routed) send(current);
    if (noteOff) lift(began);
    return true;
  }
  const int pedal = status == 0xB0 ? pedalIndex(data1) : -1;
  if (pedal < 0) return false;
  DeviceSet& pressed = pedals_[static_cast<std::size_t>(channel)][static_cast<std::size_t>(pedal)];
  if (routed && data2 >= 64) press(pressed, current);
  forEach(pressed, [&](int device) {
    if (device != current) send(device);
  });
  if (data2 == 0) lift(pressed);  // fully up
  if (routed) send(current);
  return true;
}

}  // namespace tarvello
