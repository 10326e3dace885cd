#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace tarvello::test {

// A synthesizer of known latency on a JACK server: a MIDI input port "midi_in" and an audio
// output port "audio_out". Every Note On is answered by a sine at the note's pitch, level (0.5
// unless given) at velocity 127, from exactly delayFrames (give or take up to jitterFrames, at
// random) after the frame it arrived at, until its Note Off or for 20 ms at least. A constant white
// noise of the given peak level is mixed in, and a DC offset once set. Only a server that already
// runs is used.
class TestSynth {
 public:
  TestSynth(const std::string& name, std::uint32_t delayFrames, std::uint32_t jitterFrames = 0,
            float noiseLevel = 0.0f, float level = 0.5f, std::uint32_t seed = 1);
  ~TestSynth();
  TestSynth(const TestSynth&) = delete;
  TestSynth& operator=(const TestSynth&) = delete;

  bool ok() const { return client_ != nullptr; }
  // The ports' whole names, "client:port".
  std::string midiInName() const;
  std::string audioOutName() const;
  std::uint32_t sampleRate() const { return sampleRate_; }

  // A Note On and its answer, on the server's frame clock.
  struct Burst {
    std::uint64_t arrivalFrame;
    std::uint64_t startFrame;
    std::uint8_t note;
    std::uint8_t velocity;
  };
  // The bursts begun so far, in the order their notes arrived.
  std::vector<Burst> bursts() const;
  // The Note On with this index (0 the first it gets) is lost on its way, as when the server
  // runs a cycle late, and its Note Off finds nothing to end.
  void loseNoteOn(std::uint64_t index) { lostNoteOn_.store(index); }
  // The Note Offs from this index on, count of them, are lost the same way, leaving their notes
  // sounding; with late, the cycle that loses one runs past its period, so the server reports an
  // xrun, as when it is a late cycle that drops it.
  void loseNoteOffs(std::uint64_t first, std::uint64_t count, bool late = false) {
    lateOnLoss_.store(late);
    lostNoteOffCount_.store(count);
    lostNoteOffs_.store(first);
  }
  // Added to every sample, as many audio interfaces' inputs have.
  void setOffset(float level) { offset_.store(level); }

 private:
  struct Voice {
    bool active = false;
    bool held = false;  // no Note Off yet
    std::uint8_t channel = 0;
    std::uint8_t note = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // while held, at least start + the shortest burst
    std::int64_t jitter = 0;
    double amplitude = 0.0;
    double radiansPerFrame = 0.0;
  };

  static int process(std::uint32_t frames, void* self);
  void noteOn(std::uint64_t arrival, std::uint8_t channel, std::uint8_t note,
              std::uint8_t velocity);
  void noteOff(std::uint64_t arrival, std::uint8_t channel, std::uint8_t note);

  jack_client_t* client_ = nullptr;
  jack_port_t* midiIn_ = nullptr;
  jack_port_t* audioOut_ = nullptr;
  const std::uint32_t delayFrames_;
  const std::uint32_t jitterFrames_;
  const float noiseLevel_;
  const float level_;
  std::uint32_t sampleRate_ = 0;

  // The process thread's alone.
  std::array<Voice, 32> voices_{};
  std::minstd_rand random_;
  std::uint64_t noteOns_ = 0;   // received so far, the lost one too
  std::uint64_t noteOffs_ = 0;  // the same for Note Offs

  // Set by any thread; the largest index until then, which no Note On reaches.
  std::atomic<std::uint64_t> lostNoteOn_{~std::uint64_t{0}};
  std::atomic<std::uint64_t> lostNoteOffs_{~std::uint64_t{0}};
  std::atomic<std::uint64_t> lostNoteOffCount_{0};
  std::atomic<bool> lateOnLoss_{false};
  std::atomic<float> offset_{0.0f};

  // Written by the process thread only, read by any: an entry is complete before burstCount_
  // counts it (release), and never changes afterwards. Bursts past the array's end are not kept.
  std::array<Burst, 4096> bursts_{};
  std::atomic<std::size_t> burstCount_{0};
};

}  // namespace tarvello::test
