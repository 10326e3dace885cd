// Drives FrameRouter as the engine does, cycle by cycle, with what a musician and the window do
// to it (notes, pedals, Program Changes from two keyboards, preset changes, channel moves, zones
// that split, layer and transpose, delay changes, Panic, devices vanishing and returning), and
// holds what reaches each device to what a player expects of the router: nothing early,
// nothing out of order, nothing twice, nothing where its channel and zones never sent it (on
// their channels and keys), and no note or pedal left down. The cycles are a sample clock's
// (JACK's), or those of the clock's cycle source (the ALSA sequencer's way): time in microseconds,
// each message stamped as it is received, and what the router writes sent at the cycle's end.
//
// The input is a configuration byte (see Harness), then operations (see decode). RFUZZ_TRACE=1
// prints the decoded operations, and every write, to standard error.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/FrameRouter.h"
#include "platform/ClockCycleSource.h"

namespace tarvello {
namespace {

using Bytes = std::vector<std::uint8_t>;
using PortState = MidiCycle::PortState;

constexpr int kDevices = 4;
constexpr MidiHandle kFirstHandle = 11;
constexpr int kPresets = 3;
// Whole-Panic block: the controllers of kPanicControllers on every channel.
constexpr std::size_t kPanicControls = 16 * kPanicControllers.size();
// A port kept Waiting longer than this would lose messages by design (kMaxLate):
// the window connects it before then, so that every loss the oracle sees is a fault.
constexpr std::uint32_t kLongestWaitMs = 300;

bool tracing() {
  static const bool on = std::getenv("RFUZZ_TRACE") != nullptr;
  return on;
}

std::string hex(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X ", byte);
    text += digits;
  }
  if (!text.empty()) text.pop_back();
  return text;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "router_fuzz: %s\n", what.c_str());
  std::abort();
}

std::uint64_t frames(std::uint64_t milliseconds, std::uint32_t sampleRate) {
  return milliseconds * sampleRate / 1000;
}

struct Written {
  std::uint64_t frame;
  Bytes bytes;
};

// A cycle whose outputs record what is written and hold the router to the cycle's rules.
class Cycle final : public MidiCycle {
 public:
  struct Output {
    PortState state = PortState::Connected;
    std::size_t capacity = 0;  // bytes a cycle takes; 0 for no limit
    std::size_t used = 0;
    std::optional<std::uint32_t> lastFrame;
    std::vector<Written> written;
  };

  std::uint32_t inputCount() const override { return static_cast<std::uint32_t>(inputs.size()); }
  Event input(std::uint32_t index) const override {
    const auto& [frame, bytes] = inputs[index];
    return {frame, bytes.data(), bytes.size(), from[index]};
  }
  PortState outputState(MidiHandle handle) const override {
    const Output* port = find(handle);
    return port == nullptr ? PortState::None : port->state;
  }
  bool write(MidiHandle handle, std::uint32_t frame, const std::uint8_t* data,
             std::size_t size) override {
    Output* port = find(handle);
    const Bytes bytes(data, data + size);
    if (port == nullptr || port->state != PortState::Connected)
      fail("written to a port that is not connected: " + hex(bytes));
    if (frame >= frames) fail("written beyond the cycle: frame " + std::to_string(frame));
    if (port->lastFrame && frame < *port->lastFrame)
      fail("went back within the cycle on handle " + std::to_string(handle));
    if (size > largest || (port->capacity != 0 && port->used + size > port->capacity)) return false;
    port->used += size;
    port->lastFrame = frame;
    port->written.push_back({startFrame + frame, bytes});
    if (tracing())
      std::fprintf(stderr, "    write dev %d @%llu: %s\n", static_cast<int>(handle - kFirstHandle),
                   static_cast<unsigned long long>(startFrame + frame), hex(bytes).c_str());
    return true;
  }
  std::size_t largestMessage() const override { return largest; }

  Output* find(MidiHandle handle) {
    if (handle < kFirstHandle || handle >= kFirstHandle + kDevices) return nullptr;
    return &outputs[handle - kFirstHandle];
  }
  const Output* find(MidiHandle handle) const { return const_cast<Cycle*>(this)->find(handle); }

  std::vector<std::pair<std::uint32_t, Bytes>> inputs;
  std::vector<std::uint8_t> from;  // each input's keyboard
  std::array<Output, kDevices> outputs;
  std::size_t largest = 1024;
};

// A clock that stands where it is put.
class SetClock final : public Clock {
 public:
  time_point now() const override { return at; }
  time_point at{std::chrono::hours(1)};
};

// The clock's cycle source over the cycle's outputs: what a cycle arrived at is received at its
// frame, in microseconds, and the cycle runs at its last frame, where what the router writes is
// recorded.
class ClockCycles final : private ClockCycleSource::Ports {
 public:
  explicit ClockCycles(Cycle& cycle) : cycle_(cycle) {}

  void run(FrameRouter& router, std::uint64_t start) {
    source_.setRouter(&router);
    for (std::size_t index = 0; index < cycle_.inputs.size(); ++index) {
      const auto& [frame, bytes] = cycle_.inputs[index];
      clock_.at = epoch_ + std::chrono::microseconds(start + frame);
      source_.receive(bytes, cycle_.from[index]);
    }
    clock_.at = epoch_ + std::chrono::microseconds(start + cycle_.frames - 1);
    source_.runCycle();
  }

 private:
  MidiCycle::PortState portState(MidiHandle port) override { return cycle_.outputState(port); }
  bool send(MidiHandle port, std::span<const std::uint8_t> message) override {
    Cycle::Output* output = cycle_.find(port);
    const Bytes bytes(message.begin(), message.end());
    if (output == nullptr || output->state != PortState::Connected)
      fail("sent to a port that is not connected: " + hex(bytes));
    const auto frame = std::chrono::duration_cast<std::chrono::microseconds>(clock_.at - epoch_);
    output->written.push_back({static_cast<std::uint64_t>(frame.count()), bytes});
    if (tracing())
      std::fprintf(stderr, "    send dev %d @%lld: %s\n", static_cast<int>(port - kFirstHandle),
                   static_cast<long long>(frame.count()), hex(bytes).c_str());
    return true;
  }
  std::size_t largestMessage() const override { return cycle_.largest; }

  Cycle& cycle_;
  SetClock clock_;
  const Clock::time_point epoch_ = clock_.now();
  ClockCycleSource source_{clock_, *this};
};

// A message that arrived, with what it may become on each device (each at most once) and
// when, at the earliest.
struct Arrival {
  std::uint64_t frame;
  Bytes bytes;
  std::array<std::vector<Bytes>, kDevices> forms{};
  std::array<std::uint64_t, kDevices> due{};
};

// Where a channel message goes on a device: its channel and, for a note, its key and a Note
// On's velocity.
struct Place {
  int device;
  int channel;
  int key;
  int velocity;
};

// Something that happened to a device between two of its writes, in the order it happened.
struct Mark {
  enum Kind {
    kVanished,  // what it sounded is lost with it: the router owes it nothing from before
    kPanic,     // a Panic ran; whether its block of Note Offs and lifts must come
    kQuiet,     // the input has let every note and pedal go: nothing may sound here
  };
  Kind kind;
  std::size_t at;  // writes on the device before it
  bool owed;       // kPanic: the block must come whole (else whole or not at all)
  bool portOpen;   // kPanic: the plan had a port for the device, or it was missing
};

struct Sound {
  std::array<std::array<bool, 128>, 16> notes{};
  std::array<std::array<int, 3>, 16> pedals{};  // last value written
  void clear() { *this = Sound{}; }
};

int pedalIndex(int controller) {
  return controller == 64 ? 0 : controller == 66 ? 1 : controller == 67 ? 2 : -1;
}

constexpr int kKeyboards = 2;

// The configuration byte: bits 0-1 the cycle's length, bit 2 the sample rate, bit 3 ports with
// little room, bit 4 the clock's cycle source, bit 5 a second keyboard, bit 6 zones.
class Harness {
 public:
  explicit Harness(std::uint8_t config)
      : twoKeyboards_((config & 0x20) != 0), zones_((config & 0x40) != 0) {
    static constexpr std::array<std::uint32_t, 4> kSizes{64, 128, 256, 1024};
    cycle_.frames = kSizes[config & 3];
    cycle_.sampleRate = (config & 4) != 0 ? 44100 : 48000;
    if ((config & 0x10) != 0) {
      cycle_.sampleRate = ClockCycleSource::kFramesPerSecond;
      clockCycles_.emplace(cycle_);
    }
    // Some runs give a sample clock's ports room for only a few messages a cycle.
    if ((config & 8) != 0 && !clockCycles_) {
      for (auto& output : cycle_.outputs)
        output.capacity = 64;
    }
    routes_.fill(-1);
    for (int id = 0; id < kDevices; ++id) {
      plan_.ports.push_back(kFirstHandle + static_cast<MidiHandle>(id));
      plan_.delayMs.push_back(0);
      plan_.missing.push_back(false);
    }
    plan_.presetRoutes.assign(kPresets, plan_.routes);
    plan_.presetZones.assign(kPresets, {});
    publish();
  }

  // Operations, each a byte and its arguments.
  void decode(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    while (at < size) {
      const std::uint8_t op = next();
      const std::uint8_t a = next();
      const int channel = a & 0x0F;
      // Few notes, so that the same key meets itself across moves and presets.
      const int note = 60 + (a >> 4 & 7);
      switch (op % 20) {
        case 0:
        case 1:
        case 2:
          play(next(), {static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(note),
                        velocity()});
          break;
        case 3:
          play(next(), {static_cast<std::uint8_t>(0x80 | channel), static_cast<std::uint8_t>(note),
                        velocity()});
          break;
        case 4:
          play(next(),
               {static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(note), 0});
          break;
        case 5:
          play(next(), {static_cast<std::uint8_t>(0xA0 | channel), static_cast<std::uint8_t>(note),
                        static_cast<std::uint8_t>(serial_++ % 128)});
          break;
        case 6: {
          static constexpr std::array<std::uint8_t, 3> kPedals{64, 66, 67};
          const std::uint8_t b = next();
          const std::uint8_t value = (b & 3) == 0 ? 0 : (b & 3) == 1 ? 127 : (b >> 2) & 0x7F;
          play(next(), {static_cast<std::uint8_t>(0xB0 | channel), kPedals[(a >> 4) % 3], value});
          break;
        }
        case 7: {
          // Any controller but the pedals and the ones Panic sends, so Panic's block is its own.
          std::uint8_t controller = next() % 120;
          if (pedalIndex(controller) >= 0) controller = 7;
          play(next(), {static_cast<std::uint8_t>(0xB0 | channel), controller,
                        static_cast<std::uint8_t>(serial_++ % 128)});
          break;
        }
        case 8:
          play(next(),
               {static_cast<std::uint8_t>(0xC0 | channel), static_cast<std::uint8_t>(a >> 4 & 3)});
          break;
        case 9: {
          Bytes sysex{0xF0, 0x7D, static_cast<std::uint8_t>(serial_ & 0x7F),
                      static_cast<std::uint8_t>(serial_ >> 7 & 0x7F)};
          ++serial_;
          sysex.resize(sysex.size() + (a & 31), 0x11);
          sysex.push_back(0xF7);
          play(next(), sysex);
          break;
        }
        case 10:
          if ((a & 1) != 0) {
            play(next(), {static_cast<std::uint8_t>((a & 2) != 0 ? 0xF8 : 0xFE)});
          } else {
            play(next(), {static_cast<std::uint8_t>(0xE0 | channel), 0,
                          static_cast<std::uint8_t>(serial_++ % 128)});
          }
          break;
        case 11:
        case 12:
          run(1 + (a & 7));
          break;
        case 13:
          jump(a);
          break;
        case 14: {
          // The window moves a channel, or edits a preset's channels or zones.
          const std::uint8_t b = next();
          if (zones_ && (b & 0x80) != 0) {
            editZones(a, b, next(), next());
            publish();
            break;
          }
          const int device = static_cast<int>(b % (kDevices + 1)) - 1;
          const int preset = a >> 4 & 3;
          if (preset == 3) {
            plan_.routes[static_cast<std::size_t>(channel)] = device;
          } else {
            plan_
                .presetRoutes[static_cast<std::size_t>(preset)][static_cast<std::size_t>(channel)] =
                device;
          }
          trace("route", "channel " + std::to_string(channel + 1) + " preset " +
                             std::to_string(preset) + " -> " + std::to_string(device));
          publish();
          break;
        }
        case 15: {
          const int preset = a % kPresets;
          plan_.preset = preset;
          plan_.routes = plan_.presetRoutes[static_cast<std::size_t>(preset)];
          trace("preset", std::to_string(preset));
          publish();
          break;
        }
        case 16:
          if ((a & 0x80) != 0) {
            plan_.programChangeChannel = (a & 0x1F) > 16 ? 0 : a & 0x1F;
            trace("pc channel", std::to_string(plan_.programChangeChannel));
          } else {
            takeProgramChangeIn();
          }
          publish();
          break;
        case 17: {
          const int device = a % kDevices;
          const std::uint8_t b = next();
          std::uint32_t ms = b % 16;
          if ((b & 0xF0) == 0xF0)
            ms = 9999;
          else if ((b & 0xF0) == 0xE0)
            ms = (static_cast<std::uint32_t>(next()) * 40) % 10000;
          else if ((b & 0xC0) == 0x80)
            ms = b % 64 + 10;
          plan_.delayMs[static_cast<std::size_t>(device)] = ms;
          trace("delay", "device " + std::to_string(device) + " " + std::to_string(ms) + " ms");
          publish();
          break;
        }
        case 18:
          panic();
          break;
        case 19:
          device(a);
          break;
      }
    }
  }

  // Connects everything, lets every delay pass, checks that the input's released notes and
  // pedals are released everywhere, then Panics and checks that nothing sounds at all.
  void finish() {
    trace("finish", "");
    for (int id = 0; id < kDevices; ++id)
      bringBack(id, PortState::Connected);
    publish();
    drain();
    if (inputQuiet())
      for (int id = 0; id < kDevices; ++id)
        mark(id, Mark::kQuiet, false, true);
    panic();
    drain();
    for (int id = 0; id < kDevices; ++id)
      check(id);
  }

 private:
  std::uint8_t velocity() { return static_cast<std::uint8_t>(serial_++ % 127 + 1); }

  void trace(const char* what, const std::string& detail) {
    if (tracing()) std::fprintf(stderr, "%s %s\n", what, detail.c_str());
  }

  void publish() {
    router_.publish(plan_);
    published_ = plan_;
    fresh_ = true;
  }

  // The routes as the plan and the Program Changes set them: a plan's routes count once the
  // window has taken in every Program Change the router has seen.
  void takePlan() {
    if (!fresh_) return;
    fresh_ = false;
    if (published_.programChanges >= programChangesSeen_) {
      routes_ = published_.routes;
      preset_ = published_.preset;
    }
  }

  // A preset's zones cleared, or one more (up to four): on a device, from one keyboard or
  // both, on one channel or all, above or below a split among the keys played, transposed,
  // on a channel of its own, for the harder notes only, with a curve.
  void editZones(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    std::vector<Zone>& zones = plan_.presetZones[static_cast<std::size_t>((a >> 4 & 3) % kPresets)];
    if ((b & 0x40) != 0 || zones.size() == 4) {
      zones.clear();
      trace("zones", "preset " + std::to_string((a >> 4 & 3) % kPresets) + " cleared");
      return;
    }
    static constexpr std::array<int, 6> kTranspositions{0, 12, -12, 7, 48, -48};
    static constexpr std::array<VelocityCurve, 4> kCurves{
        VelocityCurve::Linear, VelocityCurve::Soft, VelocityCurve::Hard, VelocityCurve::Fixed};
    Zone zone;
    zone.device = b % kDevices;
    zone.input = (c & 3) < 2 ? Zone::kEveryInput : (c & 3) - 2;
    zone.channel = (c >> 2 & 3) == 0 ? 0 : (a & 0x0F) + 1;
    const int split = 60 + (d & 7);
    if ((d & 0x10) == 0) {
      zone.lowKey = static_cast<std::uint8_t>((d & 8) != 0 ? split : 0);
      zone.highKey = static_cast<std::uint8_t>((d & 8) != 0 ? 127 : split - 1);
    }
    zone.transpose = kTranspositions[(c >> 4) % kTranspositions.size()];
    zone.outChannel = (d & 0x20) != 0 ? 1 + (d >> 6 & 3) : 0;
    if ((b & 0x20) != 0) zone.lowVelocity = 64;
    zone.curve = kCurves[b >> 3 & 3];
    zone.fixedVelocity = 100;
    zones.push_back(zone);
    trace("zone", "preset " + std::to_string((a >> 4 & 3) % kPresets) + ": device " +
                      std::to_string(zone.device) + " input " + std::to_string(zone.input) +
                      " channel " + std::to_string(zone.channel) + " keys " +
                      std::to_string(zone.lowKey) + ".." + std::to_string(zone.highKey) +
                      " transpose " + std::to_string(zone.transpose) + " out " +
                      std::to_string(zone.outChannel) + " velocity " +
                      std::to_string(zone.lowVelocity) + " curve " +
                      std::to_string(static_cast<int>(zone.curve)));
  }

  // The window takes the router's Program Changes in, as it does on its next look.
  void takeProgramChangeIn() {
    plan_.programChanges = router_.programChanges();
    const int last = router_.lastProgramChange();
    if (last >= 0 && last < static_cast<int>(plan_.presetRoutes.size())) {
      plan_.preset = last;
      plan_.routes = plan_.presetRoutes[static_cast<std::size_t>(last)];
    }
    trace("take pc in", std::to_string(plan_.programChanges) + " last " + std::to_string(last));
  }

  // Arrives in the coming cycle, at a frame scaled from the byte, whose lowest bit picks the
  // keyboard where there are two.
  void play(std::uint8_t where, Bytes bytes) {
    const auto frame = static_cast<std::uint32_t>(std::uint64_t{where} * cycle_.frames / 256);
    const std::uint8_t keyboard = twoKeyboards_ ? where & 1 : 0;
    trace("play", "@+" + std::to_string(frame) + " keyboard " + std::to_string(keyboard) + " " +
                      hex(bytes));
    pending_.push_back({frame, std::move(bytes), keyboard});
  }

  void device(std::uint8_t a) {
    const int id = a % kDevices;
    Cycle::Output& port = cycle_.outputs[static_cast<std::size_t>(id)];
    switch (a >> 2 & 3) {
      case 0:  // gone, and the window has closed its port: releases wait for it
        trace("vanish", "device " + std::to_string(id) + ", port closed");
        vanish(id);
        plan_.ports[static_cast<std::size_t>(id)] = 0;
        plan_.missing[static_cast<std::size_t>(id)] = true;
        publish();
        break;
      case 1:  // gone under the plan's feet: the system has no port for it any more
        trace("vanish", "device " + std::to_string(id) + ", port still in the plan");
        vanish(id);
        break;
      case 2:
        trace("back", "device " + std::to_string(id) + " waiting");
        bringBack(id, PortState::Waiting);
        publish();
        break;
      case 3:
        trace("back", "device " + std::to_string(id) + " connected");
        bringBack(id, port.state == PortState::Waiting ? PortState::Connected : port.state);
        if (port.state == PortState::None) bringBack(id, PortState::Connected);
        publish();
        break;
    }
  }

  void vanish(int id) {
    Cycle::Output& port = cycle_.outputs[static_cast<std::size_t>(id)];
    if (port.state != PortState::None) mark(id, Mark::kVanished, false, true);
    port.state = PortState::None;
  }

  void bringBack(int id, PortState state) {
    Cycle::Output& port = cycle_.outputs[static_cast<std::size_t>(id)];
    plan_.ports[static_cast<std::size_t>(id)] = kFirstHandle + static_cast<MidiHandle>(id);
    plan_.missing[static_cast<std::size_t>(id)] = false;
    if (state == PortState::Waiting && port.state != PortState::Waiting) waitingSince_[id] = now_;
    port.state = state;
  }

  void panic() {
    trace("panic", "");
    router_.panic();
    panicked_ = true;
    inputNotes_ = {};
    inputPedals_ = {};
    for (auto& keyboard : liveNotes_)
      for (auto& channel : keyboard)
        for (auto& key : channel)
          key.clear();
    for (auto& keyboard : livePedals_)
      for (auto& channel : keyboard)
        for (auto& pedal : channel)
          pedal.clear();
  }

  void mark(int id, Mark::Kind kind, bool owed, bool portOpen) {
    marks_[static_cast<std::size_t>(id)].push_back(
        {kind, cycle_.outputs[static_cast<std::size_t>(id)].written.size(), owed, portOpen});
  }

  // A jump ahead, as after an xrun or a long wait: small mostly, now and then past any delay.
  void jump(std::uint8_t a) {
    // A long wait would drop what a Waiting port holds: the window has connected it by then.
    for (auto& port : cycle_.outputs)
      if (port.state == PortState::Waiting) port.state = PortState::Connected;
    const std::uint64_t ms = (a & 0x80) != 0 ? 10500 : std::uint64_t{a} * 7;
    trace("jump", std::to_string(ms) + " ms");
    now_ += frames(ms, cycle_.sampleRate);
    run(1);
  }

  void drain() {
    // Past the last due, a connected port writes at least one message a cycle until it is empty;
    // what is still to arrive comes first, so that its due is known.
    if (!pending_.empty()) run(1);
    const std::uint64_t past = frames(10000, cycle_.sampleRate) + cycle_.frames;
    now_ = std::max(now_, lastDue_) + past;
    int idle = 0;
    while (idle < 2) {
      std::size_t before = 0, after = 0;
      for (const auto& port : cycle_.outputs)
        before += port.written.size();
      run(1);
      for (const auto& port : cycle_.outputs)
        after += port.written.size();
      idle = after == before ? idle + 1 : 0;
    }
  }

  void run(int cycles) {
    for (int count = 0; count < cycles; ++count) {
      // The window connects a port before it has waited long enough to lose anything.
      for (int id = 0; id < kDevices; ++id) {
        Cycle::Output& port = cycle_.outputs[static_cast<std::size_t>(id)];
        if (port.state == PortState::Waiting &&
            now_ - waitingSince_[id] > frames(kLongestWaitMs, cycle_.sampleRate))
          port.state = PortState::Connected;
      }
      const RoutingPlan& inForce = published_;
      if (panicked_) {
        panicked_ = false;
        for (int id = 0; id < kDevices; ++id) {
          const PortState state = cycle_.outputs[static_cast<std::size_t>(id)].state;
          const bool open = inForce.ports[static_cast<std::size_t>(id)] != 0;
          // A missing device's block waits for it: whole if it comes back, else not at all.
          const bool missing = inForce.missing[static_cast<std::size_t>(id)];
          mark(id, Mark::kPanic, open && state != PortState::None, open || missing);
        }
      }
      takePlan();
      std::stable_sort(pending_.begin(), pending_.end(),
                       [](const Played& a, const Played& b) { return a.frame < b.frame; });
      cycle_.inputs.clear();
      cycle_.from.clear();
      for (Played& input : pending_) {
        cycle_.inputs.emplace_back(input.frame, std::move(input.bytes));
        cycle_.from.push_back(input.keyboard);
        arrive(now_ + input.frame, cycle_.inputs.back().second, input.keyboard, inForce);
      }
      pending_.clear();
      cycle_.startFrame = now_;
      for (auto& port : cycle_.outputs) {
        port.used = 0;
        port.lastFrame.reset();
      }
      if (tracing()) std::fprintf(stderr, "  cycle @%llu\n", static_cast<unsigned long long>(now_));
      if (clockCycles_) {
        clockCycles_->run(router_, now_);
      } else {
        router_.process(cycle_);
      }
      now_ += cycle_.frames;
    }
  }

  // Where a channel message from a keyboard goes now: to its channel's zones in the preset
  // routed, or where there are none, to its channel's device.
  std::vector<Place> placesNow(int keyboard, const Bytes& bytes, const RoutingPlan& inForce) const {
    const int status = bytes[0] & 0xF0, channel = bytes[0] & 0x0F;
    const bool note = status == 0x80 || status == 0x90 || status == 0xA0;
    const bool noteOn = status == 0x90 && bytes[2] > 0;
    const int key = note ? bytes[1] : 0;
    std::vector<Place> places;
    bool zoned = false;
    if (status != 0xF0 && preset_ >= 0 && preset_ < static_cast<int>(inForce.presetZones.size())) {
      for (const Zone& zone : inForce.presetZones[static_cast<std::size_t>(preset_)]) {
        if ((zone.input != Zone::kEveryInput && zone.input != keyboard) ||
            (zone.channel != 0 && zone.channel != channel + 1))
          continue;
        zoned = true;
        Place place{zone.device, zone.outChannel == 0 ? channel : zone.outChannel - 1, key, 0};
        if (note) {
          place.key = key + zone.transpose;
          if (key < zone.lowKey || key > zone.highKey || place.key < 0 || place.key > 127) continue;
        }
        if (noteOn) {
          if (bytes[2] < zone.lowVelocity || bytes[2] > zone.highVelocity) continue;
          place.velocity = zone.sentVelocity(bytes[2]);
        }
        places.push_back(place);
      }
    }
    const int routed = routes_[static_cast<std::size_t>(channel)];
    if (!zoned && routed >= 0 && routed < kDevices)
      places.push_back({routed, channel, key, noteOn ? bytes[2] : 0});
    return places;
  }

  // The message as it reaches a place.
  static Bytes form(const Bytes& bytes, const Place& place) {
    Bytes sent = bytes;
    if (bytes[0] >= 0xF0) return sent;
    const int status = bytes[0] & 0xF0;
    sent[0] = static_cast<std::uint8_t>(status | place.channel);
    if (status == 0x80 || status == 0x90 || status == 0xA0)
      sent[1] = static_cast<std::uint8_t>(place.key);
    if (status == 0x90 && bytes[2] > 0) sent[2] = static_cast<std::uint8_t>(place.velocity);
    return sent;
  }

  // What may become of a message: a note's end and its key pressure go where the key's Note
  // Ons since its last end went, or where none did, where the message would go now; a pedal
  // to every device channel it was pressed on since it was last fully up and where it would
  // go now; anything else, but SysEx, where the channel and zones route it now; SysEx to
  // every device with a port. And the earliest frame, from
  // the delay in force when it was routed.
  void arrive(std::uint64_t frame, const Bytes& bytes, int keyboard, const RoutingPlan& inForce) {
    Arrival arrival{frame, bytes, {}, {}};
    const std::uint8_t status = bytes[0];
    const auto channel = static_cast<std::size_t>(status & 0x0F);
    const int kind = status & 0xF0;
    const bool taken =
        kind == 0xC0 && static_cast<int>(channel) + 1 == inForce.programChangeChannel;
    if (taken) {
      const int position = bytes[1];
      if (position < static_cast<int>(inForce.presetRoutes.size()) && position != preset_) {
        routes_ = inForce.presetRoutes[static_cast<std::size_t>(position)];
        preset_ = position;
      }
      ++programChangesSeen_;
    }
    auto allow = [&](int device, const Bytes& sent) {
      auto& forms = arrival.forms[static_cast<std::size_t>(device)];
      if (std::find(forms.begin(), forms.end(), sent) == forms.end()) forms.push_back(sent);
    };
    if (status == 0xF0) {
      for (int id = 0; id < kDevices; ++id) {
        if (inForce.ports[static_cast<std::size_t>(id)] != 0) allow(id, bytes);
      }
    } else if (!taken) {
      const std::vector<Place> places = placesNow(keyboard, bytes, inForce);
      const bool noteOn = kind == 0x90 && bytes[2] > 0;
      const bool noteEnd = kind == 0x80 || (kind == 0x90 && bytes[2] == 0) || kind == 0xA0;
      const bool pedal = kind == 0xB0 && pedalIndex(bytes[1]) >= 0;
      auto press = [](std::vector<Place>& held, const Place& place, bool note) {
        const bool there = std::any_of(held.begin(), held.end(), [&](const Place& other) {
          return other.device == place.device && other.channel == place.channel &&
                 (!note || other.key == place.key);
        });
        if (!there) held.push_back(place);
      };
      std::vector<Place> reached = places;
      if (noteOn || noteEnd) {
        std::vector<Place>& held =
            liveNotes_[static_cast<std::size_t>(keyboard)][channel][bytes[1]];
        for (const Place& place : places) {
          if (noteOn) press(held, place, true);
        }
        if (noteEnd && !held.empty()) reached = held;
        if (kind != 0xA0 && !noteOn) held.clear();
      }
      if (pedal) {
        std::vector<Place>& held = livePedals_[static_cast<std::size_t>(keyboard)][channel]
                                              [static_cast<std::size_t>(pedalIndex(bytes[1]))];
        for (const Place& place : places) {
          if (bytes[2] >= 64) press(held, place, false);
        }
        reached.insert(reached.end(), held.begin(), held.end());
        if (bytes[2] == 0) held.clear();
      }
      for (const Place& place : reached)
        allow(place.device, form(bytes, place));
    }
    for (int id = 0; id < kDevices; ++id) {
      const auto index = static_cast<std::size_t>(id);
      arrival.due[index] =
          frame + (status == 0xF0 ? 0 : frames(inForce.delayMs[index], cycle_.sampleRate));
      lastDue_ = std::max(lastDue_, arrival.due[index]);
    }
    arrivals_.push_back(std::move(arrival));
    follow(bytes, keyboard);
  }

  // The keyboards' own notes and pedals, since the last Panic.
  void follow(const Bytes& bytes, int keyboard) {
    const int status = bytes[0] & 0xF0, channel = bytes[0] & 0x0F;
    if (bytes[0] >= 0xF0 || bytes.size() < 3) return;
    auto& notes =
        inputNotes_[static_cast<std::size_t>(keyboard)][static_cast<std::size_t>(channel)];
    if (status == 0x90 && bytes[2] > 0) notes[bytes[1]] = true;
    if (status == 0x80 || (status == 0x90 && bytes[2] == 0)) notes[bytes[1]] = false;
    const int pedal = status == 0xB0 ? pedalIndex(bytes[1]) : -1;
    if (pedal >= 0)
      inputPedals_[static_cast<std::size_t>(keyboard)][static_cast<std::size_t>(channel)]
                  [static_cast<std::size_t>(pedal)] = bytes[2];
  }

  bool inputQuiet() const {
    for (const auto& keyboard : inputNotes_)
      for (const auto& channel : keyboard)
        for (const bool down : channel)
          if (down) return false;
    for (const auto& keyboard : inputPedals_)
      for (const auto& channel : keyboard)
        for (const int value : channel)
          if (value >= 64) return false;
    return true;
  }

  // Walks a device's writes with what happened to it in between.
  void check(int id) {
    const auto index = static_cast<std::size_t>(id);
    const std::vector<Written>& written = cycle_.outputs[index].written;
    const std::vector<Mark>& marks = marks_[index];
    const std::string name = "device " + std::to_string(id) + ": ";
    Sound sound;
    std::size_t nextArrival = 0, nextMark = 0, at = 0;
    std::vector<bool> formsWritten;  // of the arrival at nextArrival
    std::size_t blockEnd = 0;        // Panic's writes run up to here
    bool blockWhole = false;
    auto describe = [&](std::size_t position) {
      return "write #" + std::to_string(position) + " @" + std::to_string(written[position].frame) +
             " " + hex(written[position].bytes);
    };
    auto apply = [&](const Bytes& bytes) {
      if (bytes[0] >= 0xF0 || bytes.size() < 3) return;
      const int status = bytes[0] & 0xF0, channel = bytes[0] & 0x0F;
      if (status == 0x90 && bytes[2] > 0) sound.notes[channel][bytes[1]] = true;
      if (status == 0x80 || (status == 0x90 && bytes[2] == 0))
        sound.notes[channel][bytes[1]] = false;
      const int pedal = status == 0xB0 ? pedalIndex(bytes[1]) : -1;
      if (pedal >= 0) sound.pedals[channel][pedal] = bytes[2];
    };
    auto silent = [&](const std::string& when) {
      for (int channel = 0; channel < 16; ++channel) {
        for (int key = 0; key < 128; ++key)
          if (sound.notes[channel][key])
            fail(name + "note " + std::to_string(key) + " on channel " +
                 std::to_string(channel + 1) + " left sounding " + when);
        for (int pedal = 0; pedal < 3; ++pedal)
          if (sound.pedals[channel][pedal] >= 64)
            fail(name + "pedal " + std::to_string(kPanicControllers[pedal]) + " on channel " +
                 std::to_string(channel + 1) + " left down " + when);
      }
    };
    while (at < written.size() || nextMark < marks.size()) {
      if (nextMark < marks.size() && marks[nextMark].at <= at) {
        const Mark& mark = marks[nextMark++];
        if (mark.kind == Mark::kVanished) sound.clear();
        if (mark.kind == Mark::kQuiet) silent("once the input had released everything");
        if (mark.kind != Mark::kPanic) continue;
        const auto nextPanic =
            std::find_if(marks.begin() + static_cast<std::ptrdiff_t>(nextMark), marks.end(),
                         [](const Mark& m) { return m.kind == Mark::kPanic; });
        const std::size_t limit = nextPanic != marks.end() ? nextPanic->at : written.size();
        const bool cutShort = limit < written.size();
        // The block: Note Offs in key order, then every channel's lifts and All Offs. A device
        // that vanishes while it goes may get the rest, any part of the rest in order, or none.
        auto lift = [](std::size_t index) {
          return Bytes{static_cast<std::uint8_t>(0xB0 | index / 5), kPanicControllers[index % 5],
                       0};
        };
        std::size_t end = at, noteOffs = 0, control = 0;
        int lastKey = -1;
        bool vanished = false;
        for (std::size_t m = nextMark;;) {
          for (; m < marks.size() && marks[m].at <= end && marks[m].kind != Mark::kPanic; ++m)
            vanished = vanished || marks[m].kind == Mark::kVanished;
          if (end >= limit || control == kPanicControls) break;
          const Bytes& bytes = written[end].bytes;
          if (control == 0 && bytes.size() == 3 && (bytes[0] & 0xF0) == 0x80 && bytes[2] == 0) {
            const int key = (bytes[0] & 0x0F) * 128 + bytes[1];
            if (key <= lastKey)
              fail(name + "Panic's Note Offs repeat or out of order at " + describe(end));
            lastKey = key;
            ++noteOffs;
            ++end;
            continue;
          }
          std::size_t next = control;
          while (vanished && next + 1 < kPanicControls && lift(next) != bytes)
            ++next;
          if (lift(next) != bytes) break;
          control = next + 1;
          ++end;
        }
        const bool whole = control == kPanicControls;
        if (!mark.portOpen && (noteOffs > 0 || whole))
          fail(name + "Panic wrote to a device the plan had no port for: " + describe(at));
        if (whole || vanished || (cutShort && end == limit)) {
          blockEnd = end;
          blockWhole = whole;
        } else if (mark.owed) {
          fail(name + "Panic's block incomplete: " + std::to_string(noteOffs) +
               " Note Offs, then " + std::to_string(control) + " of the " +
               std::to_string(kPanicControls) + " lifts" +
               (end < written.size() ? ", then " + describe(end) : ""));
        }
        continue;
      }
      if (at < blockEnd) {
        apply(written[at++].bytes);
        if (at == blockEnd && blockWhole) silent("after Panic");
        continue;
      }
      // A write is a form not yet written of the arrival the last write came from, or one of
      // a later arrival.
      const Written& write = written[at];
      std::size_t found = nextArrival, form = 0;
      for (; found < arrivals_.size(); ++found) {
        const std::vector<Bytes>& forms = arrivals_[found].forms[index];
        for (form = 0; form < forms.size(); ++form) {
          const bool spent =
              found == nextArrival && form < formsWritten.size() && formsWritten[form];
          if (forms[form] == write.bytes && !spent) break;
        }
        if (form < forms.size()) break;
      }
      if (found == arrivals_.size())
        fail(name + describe(at) +
             " matches no message routed here that arrived after the one written before it "
             "(sent twice, out of order, or where its channel and zones never sent it)");
      if (write.frame < arrivals_[found].due[index])
        fail(name + describe(at) + " early: arrived @" + std::to_string(arrivals_[found].frame) +
             ", due @" + std::to_string(arrivals_[found].due[index]));
      apply(write.bytes);
      if (found != nextArrival) formsWritten.assign(arrivals_[found].forms[index].size(), false);
      formsWritten.resize(arrivals_[found].forms[index].size(), false);
      formsWritten[form] = true;
      nextArrival = found;
      ++at;
    }
    silent("at the end, after Panic");
    if (router_.sounding(id) != 0)
      fail(name + "Sounding() is " + std::to_string(router_.sounding(id)) + " after Panic");
    if (router_.outputTraffic(id) != written.size())
      fail(name + "OutputTraffic() " + std::to_string(router_.outputTraffic(id)) + " but " +
           std::to_string(written.size()) + " written");
  }

  FrameRouter router_;
  Cycle cycle_;
  std::optional<ClockCycles> clockCycles_;  // set: cycles on the clock's cycle source
  RoutingPlan plan_, published_;
  struct Played {
    std::uint32_t frame;
    Bytes bytes;
    std::uint8_t keyboard;
  };
  const bool twoKeyboards_;
  const bool zones_;
  std::vector<Played> pending_;
  std::vector<Arrival> arrivals_;
  std::array<std::vector<Mark>, kDevices> marks_;
  bool fresh_ = false;  // a plan published that the router has not taken yet
  RoutingPlan::Routes routes_{};
  int preset_ = -1;
  std::uint64_t programChangesSeen_ = 0;
  // By keyboard, channel and key: the places its Note Ons went to since its last end; by
  // keyboard, channel and pedal: those it was pressed on since it was last fully up. Panic
  // forgets them, as the router does.
  std::array<std::array<std::array<std::vector<Place>, 128>, 16>, kKeyboards> liveNotes_{};
  std::array<std::array<std::array<std::vector<Place>, 3>, 16>, kKeyboards> livePedals_{};
  std::array<std::array<std::array<bool, 128>, 16>, kKeyboards> inputNotes_{};
  std::array<std::array<std::array<int, 3>, 16>, kKeyboards> inputPedals_{};
  std::array<std::uint64_t, kDevices> waitingSince_{};
  std::uint64_t now_ = 0;
  std::uint64_t lastDue_ = 0;
  std::uint32_t serial_ = 0;
  bool panicked_ = false;
};

}  // namespace
}  // namespace tarvello

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  tarvello::Harness harness(data[0]);
  harness.decode(data + 1, size - 1);
  harness.finish();
  return 0;
}
