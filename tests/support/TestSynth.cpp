/*
 * Answers MIDI notes with sine bursts, all within JACK's process callback. Each cycle first reads
 * its MIDI events, which start or release voices in a fixed pool, then mixes the voices into the
 * audio buffer, and last frees those that have ended. Voices and the random generator stay on the
 * process thread and need no lock. Other threads reach it through atomics: the loss settings and
 * the offset go in, and the bursts come out behind a published count.
 */
#include "TestSynth.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

namespace tarvello::test {

TestSynth::TestSynth(const std::string& name, std::uint32_t delayFrames, std::uint32_t jitterFrames,
                     float noiseLevel, float level, std::uint32_t seed)
    : delayFrames_(delayFrames),
      jitterFrames_(jitterFrames),
      noiseLevel_(noiseLevel),
      level_(level),
      random_(seed) {
  client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
  if (client_ == nullptr) return;
  sampleRate_ = jack_get_sample_rate(client_);
  midiIn_ = jack_port_register(client_, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  audioOut_ =
      jack_port_register(client_, "audio_out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
  // The callback, ports and sample rate are set before activation, because cycles can start as
  // soon as the client is active.
  jack_set_process_callback(client_, &TestSynth::process, this);
  if (midiIn_ == nullptr || audioOut_ == nullptr || jack_activate(client_) != 0) {
    jack_client_close(client_);
    // Null makes ok() report the failure and keeps the destructor from closing the client a second
    // time.
    client_ = nullptr;
  }
}

TestSynth::~TestSynth() {
  if (client_ != nullptr) jack_client_close(client_);
}

std::string TestSynth::midiInName() const {
  return jack_port_name(midiIn_);
}

std::string TestSynth::audioOutName() const {
  return jack_port_name(audioOut_);
}

std::vector<TestSynth::Burst> TestSynth::bursts() const {
  // Pairs with the release store in noteOn: the entries below this count are complete.
  const std::size_t count = burstCount_.load(std::memory_order_acquire);
  return {bursts_.begin(), bursts_.begin() + static_cast<long>(count)};
}

void TestSynth::noteOn(std::uint64_t arrival, std::uint8_t channel, std::uint8_t note,
                       std::uint8_t velocity) {
  const auto free = std::find_if(voices_.begin(), voices_.end(),
                                 [](const Voice& voice) { return !voice.active; });
  // With every voice taken, the note neither sounds nor appears among the bursts.
  if (free == voices_.end()) return;
  const auto jitter = static_cast<std::int64_t>(jitterFrames_);
  Voice& voice = *free;
  voice.active = true;
  voice.held = true;
  voice.channel = channel;
  voice.note = note;
  // Kept in the voice so that noteOff shifts the end by the same amount. With arrival 1000, delay
  // 10 and jitter -30 the sum is 980, so the start is held at 1000.
  voice.jitter = std::uniform_int_distribution<std::int64_t>(-jitter, jitter)(random_);
  // Never before the note's own frame: the cycle's frames before it are already written.
  voice.start = static_cast<std::uint64_t>(
      std::max(static_cast<std::int64_t>(arrival),
               static_cast<std::int64_t>(arrival + delayFrames_) + voice.jitter));
  // The shortest burst, 20 ms: 960 frames at 48000 Hz.
  voice.end = voice.start + sampleRate_ / 50;
  voice.amplitude = level_ * velocity / 127.0;
  const double hz = 440.0 * std::exp2((note - 69) / 12.0);
  voice.radiansPerFrame = 2.0 * std::numbers::pi * hz / sampleRate_;

  const std::size_t count = burstCount_.load(std::memory_order_relaxed);
  // Once the list is full the voice still sounds, but its burst goes unrecorded.
  if (count == bursts_.size()) return;
  bursts_[count] = {arrival, voice.start, note, velocity};
  burstCount_.store(count + 1, std::memory_order_release);
}

// Ends the earliest held voice of the note, as late after the Note Off as it began after its
// Note On.
void TestSynth::noteOff(std::uint64_t arrival, std::uint8_t channel, std::uint8_t note) {
  for (Voice& voice : voices_) {
    if (!voice.active || !voice.held || voice.channel != channel || voice.note != note) continue;
    voice.held = false;
    const auto end = static_cast<std::int64_t>(arrival + delayFrames_) + voice.jitter;
    // The larger end keeps the shortest burst. At 48000 Hz with delay 480 and no jitter, a note
    // arriving at 1000 starts at 1480 and ends no earlier than 2440, even if its Note Off at 1100
    // asks for 1580. The inner maximum stops a negative end from turning into a huge unsigned one.
    voice.end = std::max(voice.end, static_cast<std::uint64_t>(std::max<std::int64_t>(end, 0)));
    return;
  }
}

// Frames are counted on the server's clock, so a cycle the server skipped moves nothing.
int TestSynth::process(std::uint32_t frames, void* self) {
  auto& synth = *static_cast<TestSynth*>(self);
  const std::uint64_t cycleStart = jack_last_frame_time(synth.client_);

  void* midi = jack_port_get_buffer(synth.midiIn_, frames);
  const std::uint32_t count = jack_midi_get_event_count(midi);
  bool late = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, midi, i) != 0 || event.size != 3) continue;
    const std::uint8_t status = event.buffer[0] & 0xF0;
    const std::uint8_t channel = event.buffer[0] & 0x0F;
    const std::uint64_t arrival = cycleStart + event.time;
    // A Note On with velocity 0 fails this test and is handled below as a Note Off.
    if (status == 0x90 && event.buffer[2] > 0) {
      if (synth.noteOns_++ != synth.lostNoteOn_.load())
        synth.noteOn(arrival, channel, event.buffer[1], event.buffer[2]);
    } else if (status == 0x80 || status == 0x90) {
      const std::uint64_t index = synth.noteOffs_++;
      const std::uint64_t first = synth.lostNoteOffs_.load();
      // Subtracting, rather than adding count to first, cannot overflow when first is the largest
      // index. With first 2 and count 3, the indices 2, 3 and 4 are lost.
      if (index >= first && index - first < synth.lostNoteOffCount_.load())
        late = late || synth.lateOnLoss_.load();
      else
        synth.noteOff(arrival, channel, event.buffer[1]);
    }
  }
  // Two periods over: the server is sure to see this cycle end late.
  if (late)
    std::this_thread::sleep_for(
        std::chrono::microseconds(2'000'000LL * frames / synth.sampleRate_));

  auto* out = static_cast<float*>(jack_port_get_buffer(synth.audioOut_, frames));
  std::uniform_real_distribution<float> noise(-synth.noiseLevel_, synth.noiseLevel_);
  const double offset = synth.offset_.load();
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::uint64_t frame = cycleStart + i;
    // Without noise no random numbers are drawn here, so the jitter sequence depends only on the
    // seed and the notes played.
    double value = offset + (synth.noiseLevel_ > 0.0f ? noise(synth.random_) : 0.0);
    for (const Voice& voice : synth.voices_) {
      // The end counts only after the release; a held voice sounds on past it.
      if (voice.active && frame >= voice.start && (voice.held || frame < voice.end))
        value += voice.amplitude * std::sin(voice.radiansPerFrame * (frame - voice.start));
    }
    out[i] = static_cast<float>(value);
  }
  for (Voice& voice : synth.voices_) {
    // Freed only after mixing, so the last samples are written. The end is exclusive: a voice
    // ending exactly at the next cycle's first frame is already done.
    if (voice.active && !voice.held && voice.end <= cycleStart + frames) voice.active = false;
  }
  return 0;
}

}  // namespace tarvello::test
