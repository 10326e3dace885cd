#include "engine/CycleLatencyMeasurer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include <QThread>

#include "engine/Engine.h"
#include "engine/Onset.h"
#include "platform/SoundInput.h"

namespace tarvello {

namespace {

constexpr double kPreRollMs = 100.0;
// How much longer a rest waits for the synth to fall quiet before the repeat is tried anyway.
constexpr std::int64_t kQuietWaitMs = 1000;
constexpr std::int64_t kPortWaitMs = 2000;
constexpr std::int64_t kCancelWaitMs = 1000;
// A recording that has not grown for this long has no cycle running it.
constexpr std::int64_t kStallMs = 1000;
// Each after a rest that has waited for quiet and ended the note again: a long release dies away
// meanwhile, and a synth left ringing by a lost Note Off stops.
constexpr int kRingingRetries = 3;
// A repeat during which a cycle ran late or was left out is taken again: the sound may have
// slipped a period. Only this many in a row say the machine is too busy to measure.
constexpr int kDisturbedRetries = 10;
// A synth that has answered and then hears nothing lost that one note on its way (a server
// running a cycle late drops events between clients): the repeat is taken again, up to this
// many in a row, before the silence is told.
constexpr int kSilentRetries = 3;
// A synth not yet heard at all gets its first note once more before it is told unheard: on a
// busy machine the first note can miss a link the server has only just made.
constexpr int kFirstSilentRetries = 1;
// The picture of an onset: this much before it and after it.
constexpr double kWaveformBeforeMs = 5.0;
constexpr double kWaveformAfterMs = 20.0;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CycleLatencyMeasurer::CycleLatencyMeasurer(Engine& engine, MidiService& service,
                                           const DeviceCatalogue& catalogue, QObject* parent)
    : LatencyMeasurer(parent),
      engine_(engine),
      catalogue_(catalogue),
      input_(service.soundInput()) {
  stepper_.setInterval(10);
  connect(&stepper_, &QTimer::timeout, this, &CycleLatencyMeasurer::step);
}

CycleLatencyMeasurer::~CycleLatencyMeasurer() {
  if (!running_) return;
  cancel();
  // The note a probe played must end before the probe goes.
  const std::int64_t end = nowMs() + kCancelWaitMs;
  while (probe_.running() && nowMs() < end)
    QThread::msleep(5);
  finish();
}

bool CycleLatencyMeasurer::available() const {
  return input_ != nullptr && !input_->soundPortName().empty();
}

QString CycleLatencyMeasurer::unavailableReason() const {
  if (input_ == nullptr)
    return QStringLiteral(
        "Measuring latency needs JACK: Tarvello listens to each synth through a JACK audio "
        "input. Choose JACK on the Misc page and start Tarvello again.");
  if (input_->soundPortName().empty())
    return QStringLiteral("No JACK server answers: measuring latency needs one.");
  return {};
}

QStringList CycleLatencyMeasurer::audioSources() const {
  QStringList sources;
  if (input_ == nullptr) return sources;
  for (const std::string& source : input_->soundSources())
    sources << QString::fromStdString(source);
  return sources;
}

QString CycleLatencyMeasurer::audioInput() const {
  return input_ == nullptr ? QString() : QString::fromStdString(input_->soundPortName());
}

bool CycleLatencyMeasurer::start(const std::vector<int>& devices, const QString& audioSource,
                                 const MeasureSettings& settings) {
  if (running_ || !available() || devices.empty()) return false;
  for (const int id : devices)
    if (id < 0 || id >= engine_.midiOutCount()) return false;
  running_ = true;
  cancelling_ = false;
  devices_ = devices;
  settings_ = settings;
  settings_.note = std::clamp(settings_.note, 0, 127);
  settings_.velocity = std::clamp(settings_.velocity, 1, 127);
  settings_.lengthMs = std::clamp(settings_.lengthMs, 1, 10000);
  settings_.repeats = std::clamp(settings_.repeats, 1, 100);
  sampleRate_ = input_->sampleRate();
  connectedSource_.clear();
  const std::string source = audioSource.toStdString();
  if (!source.empty()) {
    const std::vector<std::string> connected = input_->connectedSoundSources();
    const bool already = std::find(connected.begin(), connected.end(), source) != connected.end();
    if (!already && input_->connectSoundSource(source)) connectedSource_ = source;
  }
  input_->probeInCycle(&probe_);
  current_ = 0;
  beginDevice();
  stepper_.start();
  return true;
}

void CycleLatencyMeasurer::cancel() {
  if (!running_ || cancelling_) return;
  cancelling_ = true;
  probe_.stop();
  phaseSince_ = nowMs();
  if (current_ < devices_.size()) {
    DeviceLatency result;
    result.device = deviceName();
    result.outcome = DeviceLatency::Outcome::Cancelled;
    result.message = QStringLiteral("Cancelled.");
    emit deviceMeasured(device(), result);
  }
}

void CycleLatencyMeasurer::step() {
  if (!running_) return;
  const std::int64_t now = nowMs();
  if (cancelling_) {
    // The device stays open until the probe has ended the note it played.
    if (!probe_.running() || now - phaseSince_ > kCancelWaitMs) finish();
    return;
  }
  switch (phase_) {
    case Phase::Idle:
      return;
    case Phase::Resting:
      if (!probe_.running()) {
        armRepeat();
      } else if (now - phaseSince_ > restMs_ + kQuietWaitMs + kCancelWaitMs) {
        // No cycle has run since: the system has stopped, and the measurement with it.
        cancelling_ = true;
        endDevice(DeviceLatency::Outcome::Failed,
                  QStringLiteral("JACK stopped while %1 was measured.").arg(deviceName()));
        finish();
      } else if (now - phaseSince_ >= restMs_ + kQuietWaitMs ||
                 (now - phaseSince_ >= restMs_ && heardQuiet())) {
        probe_.stop();
      }
      return;
    case Phase::Stopping:
      if (!probe_.running()) {
        takeRepeat();
      } else if (now - phaseSince_ > kCancelWaitMs) {
        // No cycle has run since: the system has stopped, and the measurement with it.
        cancelling_ = true;
        endDevice(DeviceLatency::Outcome::Failed,
                  QStringLiteral("JACK stopped while %1 was measured.").arg(deviceName()));
        finish();
      }
      return;
    case Phase::Listening:
      break;
  }
  if (!probe_.running()) {
    takeRepeat();
    return;
  }
  const std::ptrdiff_t note = probe_.noteIndex();
  if (note < 0) {
    if (now - phaseSince_ > kPortWaitMs) {
      failure_ = deviceName() + QStringLiteral(": its port did not connect.");
      probe_.stop();
      phase_ = Phase::Stopping;
      phaseSince_ = now;
    }
    return;
  }
  const std::size_t recorded = probe_.recorded();
  if (recorded != lastRecorded_) {
    lastRecorded_ = recorded;
    lastHeardMs_ = now;
  } else if (now - lastHeardMs_ > kStallMs) {
    failure_ = QStringLiteral("JACK stopped while %1 was measured.").arg(deviceName());
    probe_.stop();
    phase_ = Phase::Stopping;
    phaseSince_ = now;
    return;
  }
  // Enough heard once the note has had its length and the onset and what follows it (to see
  // any clipping) are in: the rest of the two seconds need not be waited for.
  if (recorded < static_cast<std::size_t>(note) + frames(settings_.lengthMs)) return;
  const Onset onset =
      findOnset(std::span(probe_.samples(), recorded), static_cast<std::size_t>(note), sampleRate_);
  if (onset.problem != Onset::Problem::NoSound &&
      recorded >= onset.index + frames(Onset::kClipWindowMs)) {
    probe_.stop();
    phase_ = Phase::Stopping;
    phaseSince_ = now;
  }
}

void CycleLatencyMeasurer::beginDevice() {
  if (current_ >= devices_.size()) {
    finish();
    return;
  }
  heard_.clear();
  repeat_ = 0;
  retries_ = 0;
  disturbed_ = 0;
  silent_ = 0;
  answered_ = false;
  warmedUp_ = false;
  lateCyclesAtQuiet_.reset();
  OutputDevice& output = engine_.midiOut(device());
  output.addRef();
  holding_ = true;
  if (output.state() != MidiPortState::Opened) {
    endDevice(DeviceLatency::Outcome::Failed,
              deviceName() + QStringLiteral(" could not be opened."));
    return;
  }
  // Another synth's last note may still sound through the same input.
  rest(0);
}

SoundProbe::Shot CycleLatencyMeasurer::shot() const {
  int channel = 0;
  for (int candidate = 0; candidate < Engine::kChannelCount; ++candidate) {
    if (engine_.channelDevice(candidate) == device()) {
      channel = candidate;
      break;
    }
  }
  const auto status = static_cast<std::uint8_t>(channel);
  const auto note = static_cast<std::uint8_t>(settings_.note);
  SoundProbe::Shot shot;
  shot.port = engine_.midiOut(device()).handle();
  shot.noteOn = {static_cast<std::uint8_t>(0x90 | status), note,
                 static_cast<std::uint8_t>(settings_.velocity)};
  shot.noteOff = {static_cast<std::uint8_t>(0x80 | status), note, 0};
  shot.preFrames = frames(kPreRollMs);
  shot.lengthFrames = frames(settings_.lengthMs);
  shot.recordFrames = frames(kPreRollMs + Onset::kListenMs + Onset::kClipWindowMs);
  return shot;
}

void CycleLatencyMeasurer::armRepeat() {
  failure_.clear();
  lastRecorded_ = 0;
  lastHeardMs_ = nowMs();
  lateCyclesAtArm_ = input_->lateCycles();
  probe_.arm(shot());
  phase_ = Phase::Listening;
  phaseSince_ = nowMs();
}

void CycleLatencyMeasurer::takeRepeat() {
  using Outcome = DeviceLatency::Outcome;
  if (!failure_.isEmpty() || probe_.failed()) {
    endDevice(Outcome::Failed,
              failure_.isEmpty() ? deviceName() + QStringLiteral(" went away.") : failure_);
    return;
  }
  const std::span sound(probe_.samples(), probe_.recorded());
  const auto note = static_cast<std::size_t>(std::max<std::ptrdiff_t>(probe_.noteIndex(), 0));
  const Onset onset = findOnset(sound, note, sampleRate_);
  if (onset.problem != Onset::Problem::AlreadySounding) lateCyclesAtQuiet_ = lateCyclesAtArm_;
  switch (onset.problem) {
    case Onset::Problem::NoSound:
      if (++silent_ <= (answered_ ? kSilentRetries : kFirstSilentRetries)) {
        rest();
        return;
      }
      endDevice(Outcome::NoSound,
                QStringLiteral("no sound from %1: is its audio connected to Tarvello's input?")
                    .arg(deviceName()));
      return;
    case Onset::Problem::AlreadySounding:
      if (++retries_ <= kRingingRetries) {
        rest();
      } else if (lateCyclesAtQuiet_ && input_->lateCycles() != *lateCyclesAtQuiet_) {
        // A cycle run late drops events between clients: the notes' ends, again and again.
        endDevice(Outcome::Failed, lateMessage());
      } else {
        endDevice(Outcome::AlreadySounding,
                  QStringLiteral("sound from %1 before the note: noise, or a synth still "
                                 "ringing. Quieten it and measure again.")
                      .arg(deviceName()));
      }
      return;
    case Onset::Problem::Clipping:
      endDevice(Outcome::Clipping,
                QStringLiteral("%1 clips at Tarvello's input: turn it down and measure again.")
                    .arg(deviceName()));
      return;
    case Onset::Problem::None:
      break;
  }
  answered_ = true;
  silent_ = 0;
  // Only an onset's timing suffers from a late cycle, or one left out.
  if (input_->lateCycles() != lateCyclesAtArm_ || probe_.broken()) {
    if (++disturbed_ > kDisturbedRetries) {
      endDevice(Outcome::Failed, lateMessage());
      return;
    }
    rest();
    return;
  }
  // A synth's first note after a while comes later or earlier than the rest (a voice
  // allocated, the graph settling after our port's connection): it only warms up.
  if (!warmedUp_) {
    warmedUp_ = true;
    rest();
    return;
  }
  const double latencyFrames = static_cast<double>(onset.index - note) - pathFrames();
  Heard heard{latencyFrames * 1000.0 / sampleRate_, {}, 0};
  const std::size_t from =
      onset.index - std::min<std::size_t>(onset.index, frames(kWaveformBeforeMs));
  const std::size_t to = std::min(sound.size(), onset.index + frames(kWaveformAfterMs));
  heard.waveform.assign(sound.begin() + static_cast<std::ptrdiff_t>(from),
                        sound.begin() + static_cast<std::ptrdiff_t>(to));
  heard.onsetIndex = static_cast<int>(onset.index - from);
  heard_.push_back(std::move(heard));
  ++repeat_;
  retries_ = 0;
  disturbed_ = 0;
  emit progress(device(), repeat_, settings_.repeats);
  if (repeat_ < settings_.repeats) {
    rest();
    return;
  }
  if (heardRepeats().spreadMs > kTrustedSpreadMs) {
    QStringList each;
    for (const Heard& repeat : heard_)
      each << QString::number(repeat.latencyMs, 'f', 1);
    endDevice(Outcome::TooWide,
              QStringLiteral("the repeats of %1 differ by %2 ms (%3 ms), too much to trust: is "
                             "the sound its own, and steady?")
                  .arg(deviceName())
                  .arg(heardRepeats().spreadMs, 0, 'f', 1)
                  .arg(each.join(QStringLiteral(", "))));
    return;
  }
  endDevice(Outcome::Measured, {});
}

void CycleLatencyMeasurer::rest(std::int64_t restMs) {
  SoundProbe::Shot quieting = shot();
  quieting.listenOnly = true;
  quieting.recordFrames = frames(static_cast<double>(restMs + kQuietWaitMs));
  probe_.arm(quieting);
  restMs_ = restMs;
  phase_ = Phase::Resting;
  phaseSince_ = nowMs();
}

bool CycleLatencyMeasurer::heardQuiet() const {
  const std::size_t recorded = probe_.recorded();
  const std::size_t window = frames(kPreRollMs);
  return recorded >= window &&
         levelOf(std::span(probe_.samples() + (recorded - window), window)).peak <=
             Onset::kQuietLevel;
}

QString CycleLatencyMeasurer::lateMessage() const {
  return QStringLiteral(
             "JACK ran late (xruns) while %1 was measured: measure again when the machine is "
             "less busy.")
      .arg(deviceName());
}

Repeats CycleLatencyMeasurer::heardRepeats() const {
  std::vector<double> latencies;
  for (const Heard& each : heard_)
    latencies.push_back(each.latencyMs);
  return summarize(latencies);
}

void CycleLatencyMeasurer::endDevice(DeviceLatency::Outcome outcome, const QString& message) {
  DeviceLatency result;
  result.device = deviceName();
  result.outcome = outcome;
  result.message = message;
  if (!heard_.empty()) {
    const Repeats repeats = heardRepeats();
    result.latencyMs = std::round(repeats.medianMs * 10.0) / 10.0;
    result.spreadMs = std::round(repeats.spreadMs * 10.0) / 10.0;
    // The picture is the repeat nearest the median's.
    const auto nearest =
        std::min_element(heard_.begin(), heard_.end(), [&](const auto& a, const auto& b) {
          return std::abs(a.latencyMs - repeats.medianMs) <
                 std::abs(b.latencyMs - repeats.medianMs);
        });
    result.waveform = nearest->waveform;
    result.onsetIndex = nearest->onsetIndex;
  }
  releaseDevice();
  phase_ = Phase::Idle;
  emit deviceMeasured(device(), result);
  if (!running_ || cancelling_) return;
  ++current_;
  beginDevice();
}

void CycleLatencyMeasurer::releaseDevice() {
  if (!holding_) return;
  holding_ = false;
  engine_.midiOut(device()).release();
}

void CycleLatencyMeasurer::finish() {
  if (!running_) return;
  stepper_.stop();
  input_->probeInCycle(nullptr);
  if (current_ < devices_.size()) releaseDevice();
  if (!connectedSource_.empty()) input_->disconnectSoundSource(connectedSource_);
  connectedSource_.clear();
  running_ = false;
  cancelling_ = false;
  phase_ = Phase::Idle;
  emit finished();
}

QString CycleLatencyMeasurer::deviceName() const {
  return catalogue_.outputNames[device()];
}

std::uint32_t CycleLatencyMeasurer::pathFrames() const {
  std::vector<std::string> sources = input_->connectedSoundSources();
  if (!connectedSource_.empty()) sources = {connectedSource_};
  const bool loop = std::any_of(sources.begin(), sources.end(), [this](const std::string& source) {
    return !input_->isPhysicalPort(source);
  });
  // A client's sound made from our note reaches us in the next cycle: JACK breaks the loop.
  if (loop) return input_->periodFrames();
  return input_->outputLatencyFrames(engine_.midiOut(device()).handle()) +
         input_->soundLatencyFrames();
}

std::uint32_t CycleLatencyMeasurer::frames(double milliseconds) const {
  return static_cast<std::uint32_t>(std::llround(milliseconds * sampleRate_ / 1000.0));
}

}  // namespace tarvello
