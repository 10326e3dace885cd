#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarvello {

// What sounds where: for each input channel and note, the output device its Note On went to,
// and for each channel and held pedal (sustain, sostenuto, soft), the devices that had a press
// since its last release. A Note Off, a Note On with velocity 0 and Polyphonic Key Pressure
// then go where their note began, and a pedal's release to every device that had its press
// and to the channel's device now, whatever the channel is assigned to by then.
//
// A fixed table: routing a message allocates nothing; only a device added grows it. Not
// thread-safe: its owner guards it.
class TSoundingRecord {
 public:
  // Pedal presses are tracked for devices below this id; others get their release only while
  // the channel is assigned to them.
  static constexpr int kMaxPedalDevices = 64;

  explicit TSoundingRecord(int devices);
  // One more device, with the next id.
  void AddDevice() { sounding_.push_back(0); }

  // Calls send(device) for each device the message goes to, given the device its channel is
  // assigned to now; returns false when the message is not one the record follows (it then
  // routes by its channel when it is sent, as any other message).
  template <typename Send>
  bool Route(std::uint32_t msg, int current, Send send);

  // Notes and pedals down on a device.
  int SoundingOn(int device) const { return sounding_.at(static_cast<std::size_t>(device)); }

  // The device a note that is down began on, or -1.
  int NoteDevice(int channel, int note) const {
    return notes_[static_cast<std::size_t>(channel)][static_cast<std::size_t>(note)];
  }
  // Forgets every note and pedal.
  void Clear();

 private:
  static constexpr int kChannels = 16;
  static constexpr int kNotes = 128;
  static constexpr int kNone = -1;

  static int pedalIndex(int controller);
  void setNote(int channel, int note, int device);

  std::array<std::array<int, kNotes>, kChannels> notes_;
  std::array<std::array<std::uint64_t, 3>, kChannels> pedals_{};
  std::vector<int> sounding_;  // by device
};

template <typename Send>
bool TSoundingRecord::Route(std::uint32_t msg, int current, Send send) {
  const int status = static_cast<int>(msg & 0xF0);
  const int channel = static_cast<int>(msg & 0x0F);
  const int data1 = static_cast<int>(msg >> 8 & 0x7F);
  const int data2 = static_cast<int>(msg >> 16 & 0x7F);
  const bool noteOn = status == 0x90 && data2 > 0;
  const bool noteOff = status == 0x80 || (status == 0x90 && data2 == 0);
  if (noteOn) {
    setNote(channel, data1, current);
    send(current);
    return true;
  }
  if (noteOff || status == 0xA0) {
    const int began = notes_[static_cast<std::size_t>(channel)][static_cast<std::size_t>(data1)];
    if (noteOff) setNote(channel, data1, kNone);
    send(began == kNone ? current : began);
    return true;
  }
  const int pedal = status == 0xB0 ? pedalIndex(data1) : -1;
  if (pedal < 0) return false;
  std::uint64_t& pressed =
      pedals_[static_cast<std::size_t>(channel)][static_cast<std::size_t>(pedal)];
  if (data2 >= 64) {
    if (current < kMaxPedalDevices && (pressed >> current & 1) == 0) {
      pressed |= std::uint64_t{1} << current;
      ++sounding_[static_cast<std::size_t>(current)];
    }
    send(current);
    return true;
  }
  for (int device = 0; device < kMaxPedalDevices; ++device) {
    if ((pressed >> device & 1) == 0) continue;
    --sounding_[static_cast<std::size_t>(device)];
    if (device != current) send(device);
  }
  pressed = 0;
  send(current);
  return true;
}

}  // namespace tarvello
