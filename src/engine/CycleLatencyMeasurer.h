#pragma once

#include <QTimer>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/LatencyMeasurer.h"
#include "engine/Onset.h"
#include "engine/SoundProbe.h"

namespace tarvello {

class MidiService;
class SoundInput;
class DeviceCatalogue;
class Engine;

// Measures on a MIDI system that routes inside its cycle and hears through an audio input of
// ours (JACK): for each device, a SoundProbe plays the test note at a known frame and records
// the answer, repeat after repeat, and the onsets found give the latency. What the system
// reports of its ports' latencies is taken off; a sound from another client (a software synth)
// comes back through a loop of the graph, a period late, which is taken off instead.
//
// A device not in use is opened for the measurement and closed after it. Everything runs on
// the window thread, stepped by a timer, so the windows stay live while it measures.
class CycleLatencyMeasurer final : public LatencyMeasurer {
  Q_OBJECT

 public:
  CycleLatencyMeasurer(Engine& engine, MidiService& service, const DeviceCatalogue& catalogue,
                       QObject* parent = nullptr);
  ~CycleLatencyMeasurer() override;

  bool available() const override;
  QString unavailableReason() const override;
  QStringList audioSources() const override;
  QString audioInput() const override;

  bool start(const std::vector<int>& devices, const QString& audioSource,
             const MeasureSettings& settings) override;
  void cancel() override;
  bool running() const override { return running_; }

 private:
  enum class Phase { Idle, Listening, Stopping, Resting };
  // Silence between repeats, for a note's release (a piano's) to die away before the next.
  static constexpr std::int64_t kRestMs = 1000;
  struct Heard {
    double latencyMs;
    std::vector<float> waveform;
    int onsetIndex;
  };

  void step();
  void beginDevice();
  // The test note's shot for the current device.
  SoundProbe::Shot shot() const;
  void armRepeat();
  // What the repeat's recording holds, once the probe is done with it.
  void takeRepeat();
  // Waits at least restMs before the next repeat, and for the synth to fall quiet, its note ended
  // again, up to kQuietWaitMs longer.
  void rest(std::int64_t restMs = kRestMs);
  // Whether the last pre-roll's length of the rest's recording is quiet.
  bool heardQuiet() const;
  QString lateMessage() const;
  // The median and spread of the repeats heard so far.
  Repeats heardRepeats() const;
  void endDevice(DeviceLatency::Outcome outcome, const QString& message);
  void releaseDevice();
  void finish();
  int device() const { return devices_[current_]; }
  QString deviceName() const;
  // Frames between the note leaving our port and its sound reaching our input, besides the
  // synth's own latency.
  std::uint32_t pathFrames() const;
  std::uint32_t frames(double milliseconds) const;

  Engine& engine_;
  const DeviceCatalogue& catalogue_;
  SoundInput* const input_;
  SoundProbe probe_;
  QTimer stepper_;

  bool running_ = false;
  bool cancelling_ = false;
  Phase phase_ = Phase::Idle;
  std::vector<int> devices_;
  MeasureSettings settings_;
  std::string connectedSource_;  // connected for this measurement, disconnected after it
  std::uint32_t sampleRate_ = 0;
  std::size_t current_ = 0;  // index in devices_
  bool holding_ = false;     // the current device's output, held open for the measurement
  int repeat_ = 0;
  int retries_ = 0;
  int disturbed_ = 0;      // repeats in a row taken again for cycles run late or left out
  int silent_ = 0;         // repeats in a row taken again for hearing nothing
  bool answered_ = false;  // a note of this device's has been heard
  bool warmedUp_ = false;  // the device's first note has been played
  std::uint64_t lateCyclesAtArm_ = 0;
  // Late cycles up to the last repeat heard quiet before its note, once one has been: any since
  // may have dropped a note's end and left the synth ringing.
  std::optional<std::uint64_t> lateCyclesAtQuiet_;
  std::int64_t restMs_ = 0;       // the current rest's least length
  std::size_t lastRecorded_ = 0;  // what the recording held when it last grew, and when
  std::int64_t lastHeardMs_ = 0;
  std::int64_t phaseSince_ = 0;  // ms on the steady clock
  QString failure_;              // why the repeat was stopped, when it failed
  std::vector<Heard> heard_;
};

}  // namespace tarvello
