/*
 * Makes up a random but repeatable stream from a seed, and works out for each message which synths
 * should get it. The state follows the messages as they are made, not as they are played, so they
 * must be played in the order they were made. next() sets the stream flag and advances number_
 * after building a message, and releaseAll() does the same for its own; probes and Program Changes
 * leave number_ alone.
 */
#include "Generator.h"

#include <algorithm>
#include <cstddef>

namespace soak {

Planned Generator::next() {
  const double r = std::uniform_real_distribution<double>(0, 1)(random_);
  Planned planned;
  // One draw picks the kind: below 0.001 SysEx, then up to 0.36 Note On, 0.70 Note Off, 0.78
  // pedal, and the rest controllers. With nothing held, all but SysEx becomes a Note On; with 24
  // held, a draw of 0.2 becomes a Note Off.
  if (r < 0.001) {
    planned = sysEx();
  } else if (held_ == 0 || (held_ < 24 && r < 0.36)) {
    planned = noteOn();
  } else if (r < 0.70) {
    planned = noteOff(pick(held_));
  } else if (r < 0.78) {
    planned = pedal(pick(kPlayedChannels));
  } else {
    planned = control();
  }
  planned.stream = true;
  ++number_;
  return planned;
}

Planned Generator::programChange() {
  // The step is 1 to kPresets - 1, so the preset always changes. No targets are set: no synth is
  // expected to receive it.
  preset_ = (preset_ + 1 + pick(kPresets - 1)) % kPresets;
  ++programChanges_;
  return make({static_cast<std::uint8_t>(kProgramChange | (kProgramChannel - 1)),
               static_cast<std::uint8_t>(preset_)},
              0);
}

Planned Generator::probe(int synth) {
  // Turns the routing around, taking synth as (channel + preset_) modulo kSynths. Adding kSynths
  // first keeps the remainder from going negative when preset_ is above synth.
  const int channel = (synth - preset_ + kSynths) % kSynths + kSynths * pick(2);
  Planned planned = make({static_cast<std::uint8_t>(kProbe | channel),
                          static_cast<std::uint8_t>(probeNumber_++ & 0x7F)},
                         bitOf(synth));
  planned.probe = true;
  return planned;
}

std::vector<Planned> Generator::releaseAll() {
  std::vector<Planned> all;
  // Each call removes the first note of the lowest channel that has one and lowers held_, which
  // ends the loop.
  while (held_ > 0) {
    all.push_back(noteOff(0));
    all.back().stream = true;
    ++number_;
  }
  // A half pedal clears pedalDown_ but leaves pressed_ set, so both are looked at; otherwise a
  // synth could be left sustaining.
  for (int channel = 0; channel < kPlayedChannels; ++channel) {
    if (pedalDown_[static_cast<std::size_t>(channel)] ||
        pressed_[static_cast<std::size_t>(channel)] != 0) {
      all.push_back(pedalMessage(channel, 0));
      all.back().stream = true;
      ++number_;
    }
  }
  return all;
}

Planned Generator::make(std::initializer_list<std::uint8_t> bytes, std::uint8_t targets) {
  Planned planned;
  std::copy(bytes.begin(), bytes.end(), planned.bytes.begin());
  planned.size = static_cast<std::uint8_t>(bytes.size());
  planned.targets = targets;
  return planned;
}

Planned Generator::noteOn() {
  const int channel = pick(kPlayedChannels);
  auto& held = notes_[static_cast<std::size_t>(channel)];
  std::uint8_t note = 0;
  // Draws again while the channel already holds the note, so a Note Off has only one note to end.
  // It finishes because at most 24 of the 88 notes are ever held.
  do {
    note = static_cast<std::uint8_t>(21 + pick(88));
  } while (std::any_of(held.begin(), held.end(), [&](const Held& h) { return h.note == note; }));
  const int synth = synthFor(preset_, channel);
  // The synth is kept with the note, so its Note Off still goes there after a preset change.
  held.push_back({note, synth});
  ++held_;
  // The velocity runs from 1 to 127, since a Note On with velocity 0 means Note Off.
  return make({static_cast<std::uint8_t>(kNoteOn | channel), note,
               static_cast<std::uint8_t>(1 + number_ % 127)},
              bitOf(synth));
}

Planned Generator::noteOff(int index) {
  for (int channel = 0; channel < kPlayedChannels; ++channel) {
    auto& held = notes_[static_cast<std::size_t>(channel)];
    // With 2, 0 and 3 notes on the first channels, index 3 becomes 1 and picks the second note of
    // the third.
    if (index >= static_cast<int>(held.size())) {
      index -= static_cast<int>(held.size());
      continue;
    }
    const Held note = held[static_cast<std::size_t>(index)];
    held.erase(held.begin() + index);
    --held_;
    return make({static_cast<std::uint8_t>(kNoteOff | channel), note.note, low7(number_)},
                bitOf(note.synth));
  }
  return {};
}

Planned Generator::pedal(int channel) {
  const auto c = static_cast<std::size_t>(channel);
  if (!pedalDown_[c]) return pedalMessage(channel, static_cast<std::uint8_t>(64 + number_ % 64));
  return pedalMessage(channel, number_ % 4 == 0 ? static_cast<std::uint8_t>(1 + number_ % 63) : 0);
}

Planned Generator::pedalMessage(int channel, std::uint8_t value) {
  const auto c = static_cast<std::size_t>(channel);
  const std::uint8_t current = bitOf(synthFor(preset_, channel));
  if (value >= 64) pressed_[c] |= current;
  // Taken before a 0 clears pressed_, so the lift reaches every synth the pedal went down on, and
  // the one routed now. Values 1 to 63 leave pressed_ as it is, so the later 0 still goes to all
  // of them.
  const std::uint8_t targets = pressed_[c] | current;
  if (value == 0) pressed_[c] = 0;
  pedalDown_[c] = value >= 64;
  return make({static_cast<std::uint8_t>(kControl | channel), kSustain, value}, targets);
}

Planned Generator::control() {
  const int channel = pick(kPlayedChannels);
  // The controller changes every 128 numbers, as the value starts over: 300 gives controller 10
  // with value 44. The pair repeats only after 640 numbers.
  return make({static_cast<std::uint8_t>(kControl | channel),
               kControllers[number_ / 128 % kControllers.size()], low7(number_)},
              bitOf(synthFor(preset_, channel)));
}

Planned Generator::sysEx() {
  Planned planned;
  std::size_t at = 0;
  planned.bytes[at++] = kSysEx;
  planned.bytes[at++] = 0x7D;
  // Lowest bits first: 300 becomes 44, 2, 0, 0. These bytes lie within the eight a Key keeps.
  for (int shift = 0; shift < 28; shift += 7)
    planned.bytes[at++] = low7(number_ >> shift);
  // At most 23 bytes more, 30 in all, which fits kLongest.
  for (std::uint64_t i = 0; i < number_ % 24; ++i)
    planned.bytes[at++] = low7(number_ + i);
  planned.bytes[at++] = kEndOfExclusive;
  planned.size = static_cast<std::uint8_t>(at);
  planned.targets = kAllSynths;
  return planned;
}

}  // namespace soak
