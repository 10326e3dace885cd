#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "engine/Engine.h"
#include "platform/virtual/VirtualMidiService.h"

namespace tarvello::test {

// An engine over virtual devices "In i" and "Out i" (shown as "Out i (1.0)"), a settings
// file of its own, and a recorder for the engine's signals (all but those of the Program Change
// channel and of the devices).
class EngineFixture : public testing::Test {
 protected:
  void makeDevices(int inputs, int outputs) {
    for (int i = 0; i < inputs; ++i)
      midi.addInput("In " + std::to_string(i));
    for (int i = 0; i < outputs; ++i)
      midi.addOutput("Out " + std::to_string(i));
  }

  // On the test's clock, cycles run on the test's thread: as a message is played, as the
  // engine wakes them, and at midi.runCycle().
  void makeEngine(test::ManualClock& clock) {
    midi.runCyclesByHand(clock);
    makeEngine();
  }

  // Cycles run on a thread of their own, on the monotonic clock.
  void makeEngine() {
    catalogue = std::make_unique<DeviceCatalogue>(midi, readStoredDevices(settings.fileName()));
    engine = std::make_unique<Engine>(EngineEnvironment{midi, *catalogue, settings.fileName()});
    TheEngine = engine.get();
    followDevices(midi, *catalogue, *engine);
  }

  void destroyEngine() {
    midi.watchDevices({});
    engine.reset();
    TheEngine = nullptr;
  }

  void TearDown() override { destroyEngine(); }

  void record() {
    Engine* e = engine.get();
    const auto on = [e](auto signal, auto slot) {
      QObject::connect(e, signal, e, slot, Qt::DirectConnection);
    };
    on(&Engine::midiInDeviceChanged, [this](int i) { add("in device", i); });
    on(&Engine::midiInStateChanged,
       [this](MidiPortState s) { recorder.add("in: " + stateName(s)); });
    on(&Engine::outputDelayChanged, [this](int i, std::uint32_t ms) {
      recorder.add("delay " + std::to_string(i) + " = " + std::to_string(ms));
    });
    on(&Engine::channelDeviceChanged, [this](int c, int i) {
      recorder.add("channel " + std::to_string(c) + " -> " + std::to_string(i));
    });
    on(&Engine::outputStateChanged, [this](int i, MidiPortState s) {
      recorder.add("out " + std::to_string(i) + ": " + stateName(s));
    });
    on(&Engine::presetIndexChanged, [this](int i) { add("preset", i); });
    on(&Engine::presetsChanged, [this] { recorder.add("presets changed"); });
    on(&Engine::timerIntervalChanged, [this](int i) { add("timer", i); });
  }

  void add(const std::string& what, int value) { recorder.add(what + " " + std::to_string(value)); }

  // Every output counts the channels assigned to it and is open exactly while it has one.
  void expectCountsMatchChannels() {
    for (int device = 0; device < engine->midiOutCount(); ++device) {
      int channels = 0;
      for (int c = 0; c < 16; ++c)
        channels += engine->channelDevice(c) == device ? 1 : 0;
      EXPECT_EQ(engine->midiOut(device).refCount(), channels) << "out " << device;
      EXPECT_EQ(engine->outputState(device),
                channels > 0 ? MidiPortState::Opened : MidiPortState::Closed)
          << "out " << device;
    }
  }

  // The short messages an output was sent since the last look, as packed values.
  std::vector<std::uint32_t> shortsSent(int output) {
    std::vector<std::uint32_t> messages;
    for (const auto& sent : midi.takeSent(output)) {
      if (!sent.isLong) messages.push_back(sent.shortMessage);
    }
    return messages;
  }

  VirtualMidiService midi;
  TempSettings settings;
  Recorder recorder;
  std::unique_ptr<DeviceCatalogue> catalogue;
  std::unique_ptr<Engine> engine;
};

}  // namespace tarvello::test
