#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "JackPeer.h"
#include "TappedJack.h"
#include "TestSupport.h"
#include "engine/Engine.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using test::JackPeer;

// A deadlock would hang the whole run: past its limit the watchdog ends the process and says
// what did not return.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::function<std::string()> what)
      : thread_([limit, what = std::move(what)](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any never;
          std::unique_lock lock(mutex);
          never.wait_for(lock, stop, limit, [] { return false; });
          if (stop.stop_requested()) return;
          std::fprintf(stderr, "Deadlocked: %s\n", what().c_str());
          std::abort();
        }) {}

 private:
  std::jthread thread_;
};

// Two keyboards play notes on every channel and SysEx, some 4,000 messages a second each,
// into the engine on the private server, which routes them on at once inside the server's
// cycle; meanwhile the engine's input is switched from one keyboard to the other again and
// again, and now and then every port is opened again. Each switch disconnects and connects
// the input while the cycle routes what arrives, and waits for the server to show the new
// connection: every switch returns, and so does the engine's end, which comes while the
// keyboards still play.
TEST(InputSwitch, EverySwitchAndTheEndReturnWhileTwoKeyboardsPourInNotesAndSysEx) {
  JackPeer keysA("switchA");
  if (!keysA.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  JackPeer keysB("switchB");
  JackPeer synth("switchSynth");
  test::TempSettings settings;
  QString content = QStringLiteral("[TarvelloEngine]\nMidiInDeviceName=%1\n[Preset_default]\n")
                        .arg(keysA.outDevice());
  for (int channel = 0; channel < 16; ++channel)
    content += QStringLiteral("Device%1=%2\n").arg(channel).arg(synth.inDevice());
  settings.write(content.toUtf8());

  test::TappedJack tapped;
  const DeviceCatalogue catalogue(tapped.midi);
  auto engine =
      std::make_unique<Engine>(EngineEnvironment{tapped.midi, catalogue, settings.fileName()});
  engine->start();
  const int keyboards[] = {catalogue.inputNames.indexOf(keysA.outDevice()),
                           catalogue.inputNames.indexOf(keysB.outDevice())};
  ASSERT_EQ(engine->midiInDevice(), keyboards[0]);
  ASSERT_EQ(engine->midiIn().state(), MidiPortState::Opened);

  std::jthread play([&](std::stop_token stop) {
    const std::vector<std::uint8_t> sysex = {0xF0, 0x7D, 0x10, 0x20, 0x30, 0x40, 0xF7};
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !stop.stop_requested(); ++n) {
      for (JackPeer* keys : {&keysA, &keysB}) {
        for (int i = 0; i < 4; ++i) {
          const int m = 4 * n + i;
          keys->send({static_cast<std::uint8_t>(0x90 | (m % 16)),
                      static_cast<std::uint8_t>(m % 128), static_cast<std::uint8_t>(m % 2 * 64)});
        }
        if (n % 4 == 0) keys->send(sysex);
      }
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });

  constexpr int kSwitches = 500;
  std::atomic<int> switches{0};  // read by the watchdog
  {
    const Watchdog watchdog(120s, [&] {
      const int done = switches;
      return done < kSwitches ? "input switch " + std::to_string(done + 1)
                              : std::string("the engine's end");
    });
    while (switches < kSwitches) {
      const int keyboard = keyboards[++switches % 2];
      engine->setMidiInDevice(keyboard);
      ASSERT_EQ(engine->midiIn().state(), MidiPortState::Opened) << "switch " << switches;
      if (switches % 25 == 0) engine->reopen();
      // The next switch comes while the cycle routes the keyboard just chosen.
      const std::size_t before = tapped.midi.receivedCount();
      ASSERT_TRUE(test::waitFor([&] { return tapped.midi.receivedCount() > before + 20; }))
          << "notes reach the input after switch " << switches;
    }
    engine.reset();
  }
  play.request_stop();

  EXPECT_GT(tapped.midi.receivedLong().size(), std::size_t{kSwitches / 2}) << "SysEx came in too";
}

}  // namespace
}  // namespace tarvello
