#include <gtest/gtest.h>
#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "JackPeer.h"
#include "TestSupport.h"
#include "TestSynth.h"
#include "engine/Onset.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;

// Records one audio input on the server's frame clock, for a few seconds from its first cycle.
class Capture {
 public:
  explicit Capture(const std::string& name) {
    client_ = jack_client_open((name + "-" + std::to_string(::getpid())).c_str(), JackNoStartServer,
                               nullptr);
    if (client_ == nullptr) return;
    samples_.resize(5 * jack_get_sample_rate(client_));
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &Capture::process, this);
    if (in_ == nullptr || jack_activate(client_) != 0) {
      jack_client_close(client_);
      client_ = nullptr;
    }
  }
  ~Capture() {
    if (client_ != nullptr) jack_client_close(client_);
  }

  bool ok() const { return client_ != nullptr; }
  bool connectFrom(const std::string& port) {
    return jack_connect(client_, port.c_str(), jack_port_name(in_)) == 0;
  }
  // Whether the frames since the first one that was not silent have been recorded.
  bool heardFor(std::uint64_t frames) const {
    const std::uint64_t heard = firstHeard_.load(std::memory_order_acquire);
    return heard != kNever && recorded(heard + frames);
  }
  bool recorded(std::uint64_t frame) const {
    return started_.load(std::memory_order_acquire) &&
           frame < first_ + filled_.load(std::memory_order_acquire);
  }
  // The frames [from, to), once recorded.
  std::vector<float> frames(std::uint64_t from, std::uint64_t to) const {
    return {samples_.begin() + static_cast<long>(from - first_),
            samples_.begin() + static_cast<long>(to - first_)};
  }

 private:
  static int process(std::uint32_t frames, void* self) {
    auto& capture = *static_cast<Capture*>(self);
    const std::uint64_t cycleStart = jack_last_frame_time(capture.client_);
    if (!capture.started_.load(std::memory_order_relaxed)) {
      capture.first_ = cycleStart;
      capture.started_.store(true, std::memory_order_release);
    }
    const std::uint64_t offset = cycleStart - capture.first_;
    if (offset + frames > capture.samples_.size()) return 0;
    const auto* in = static_cast<const float*>(jack_port_get_buffer(capture.in_, frames));
    for (std::uint32_t i = 0; i < frames; ++i) {
      capture.samples_[offset + i] = in[i];
      if (in[i] != 0.0f && capture.firstHeard_.load(std::memory_order_relaxed) == kNever)
        capture.firstHeard_.store(cycleStart + i, std::memory_order_release);
    }
    capture.filled_.store(offset + frames, std::memory_order_release);
    return 0;
  }

  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  // Written by the process thread; first_ before started_, a sample before filled_ counts it.
  std::vector<float> samples_;  // sized before the client is activated
  std::uint64_t first_ = 0;
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> filled_{0};
  std::atomic<std::uint64_t> firstHeard_{kNever};
};

// The synth answers a keyboard's note 12.3 ms late to the frame, and the onset found in what it
// played is that frame. Its noise shows when PipeWire, which links asynchronously, has linked
// the audio; the note is played again until one reaches the synth.
TEST(TestSynth, AnswersANoteItsDelayLateAndTheOnsetIsFoundThere) {
  test::JackPeer keys("keys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  constexpr std::uint32_t kDelay = 590;
  test::TestSynth synth("test-synth-" + std::to_string(::getpid()), kDelay, 0, 0.001f);
  Capture capture("capture");
  ASSERT_TRUE(synth.ok() && capture.ok());
  const std::uint32_t rate = synth.sampleRate();
  const std::uint64_t preRoll = rate / 10;
  ASSERT_TRUE(capture.connectFrom(synth.audioOutName()));
  keys.connectOut(synth.midiInName());
  ASSERT_TRUE(test::waitFor([&] { return capture.heardFor(preRoll); }));

  ASSERT_TRUE(test::waitFor([&] {
    if (!synth.bursts().empty()) return true;
    keys.send({0x90, 60, 100});
    test::waitFor([] { return false; }, 50ms);
    return false;
  }));
  keys.send({0x80, 60, 0});
  const test::TestSynth::Burst burst = synth.bursts().front();
  EXPECT_EQ(burst.startFrame - burst.arrivalFrame, kDelay);

  const std::uint64_t from = burst.arrivalFrame - preRoll;
  const std::uint64_t to = burst.startFrame + rate / 20;
  ASSERT_TRUE(test::waitFor([&] { return capture.recorded(to); }));
  const std::vector<float> sound = capture.frames(from, to);
  const Onset onset = findOnset(sound, preRoll, rate);
  EXPECT_EQ(onset.problem, Onset::Problem::None);
  EXPECT_NEAR(static_cast<double>(from + onset.index), static_cast<double>(burst.startFrame), 1.0);
}

}  // namespace
}  // namespace tarvello
