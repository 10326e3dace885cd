#include <gtest/gtest.h>

#include <unistd.h>

#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <csignal>
#include <thread>

#include "JackPeer.h"
#include "TestSupport.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

using namespace std::chrono_literals;
using test::JackPeer;
using Bytes = std::vector<std::uint8_t>;

// The program as a user starts it, offscreen, against the private JACK server, with its input
// on keys and every channel on synth; started once a note gets through.
class ProgramTraffic : public testing::Test {
 protected:
  void start(const JackPeer& keys, const JackPeer& synth) {
    {
      ProfileFile ini(config_.filePath("tarvello.ini"));
      ini.writeString("TarvelloEngine", "MidiInDeviceName", keys.outDevice());
      for (int channel = 0; channel < 16; ++channel)
        ini.writeString("Preset_default", "Device" + QString::number(channel), synth.inDevice());
      ini.commit();
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", config_.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program_.setProcessEnvironment(environment);
    program_.start(TARVELLO_EXECUTABLE, {});
    ASSERT_TRUE(program_.waitForStarted());
  }

  // SIGTERM ends the program as Quit does; it stores its settings and exits with 0.
  void quit(std::chrono::milliseconds within) {
    ::kill(static_cast<pid_t>(program_.processId()), SIGTERM);
    ASSERT_TRUE(program_.waitForFinished(static_cast<int>(within.count())))
        << "the program did not end";
    EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program_.exitCode(), 0) << program_.readAllStandardError().toStdString();
  }

  QTemporaryDir config_;
  QProcess program_;
};

// While a keyboard plays notes on every channel and SysEx, some 4,000 messages a second, its
// port vanishes and comes back, again and again: each time the program closes its input and
// opens it on the port that came back. A patchbay has connected a second keyboard, playing as
// much, to the program's input port as well, so the input closes while MIDI still arrives.
// Then SIGTERM ends the program at once, while both still play.
TEST_F(ProgramTraffic, EndsCleanlyAfterItsInputVanishedAndCameBackManyTimesUnderTraffic) {
  JackPeer keys("vanishingKeys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  JackPeer patched("patchedKeys");
  JackPeer synth("vanishingSynth");
  start(keys, synth);
  ASSERT_TRUE(test::waitFor(
      [&] {
        keys.send({0x90, 0x3C, 0x40});
        return synth.receivedCount() > 0;
      },
      10s));

  std::jthread play([&](std::stop_token stop) {
    const Bytes sysex = {0xF0, 0x7D, 0x10, 0x20, 0x30, 0x40, 0xF7};
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; !stop.stop_requested(); ++n) {
      for (JackPeer* peer : {&keys, &patched}) {
        for (int i = 0; i < 4; ++i) {
          const int m = 4 * n + i;
          peer->send({static_cast<std::uint8_t>(0x90 | (m % 16)),
                      static_cast<std::uint8_t>(m % 128), static_cast<std::uint8_t>(m % 2 * 64)});
        }
        if (n % 4 == 0) peer->send(sysex);
      }
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  constexpr int kReturns = 500;
  for (int returns = 1; returns <= kReturns; ++returns) {
    keys.replaceOut();
    ASSERT_TRUE(test::waitFor([&] { return !keys.outConnections().empty(); }, 10s))
        << "the input is not back after return " << returns;
    // The program may be opening its input once more meanwhile; the next return catches up.
    for (const std::string& input : keys.outConnections())
      patched.connectOut(input);
    const std::size_t before = synth.receivedCount();
    ASSERT_TRUE(test::waitFor([&] { return synth.receivedCount() > before + 20; }))
        << "nothing goes through after return " << returns;
  }
  quit(5s);
}

// A patch chosen by SysEx must be there for the note that follows it: a SysEx and a Note On
// played in one period reach the synth (no delay) in that order, round after round. A round
// whose messages the private server lost between two clients (it runs without real-time
// scheduling) is played again.
TEST_F(ProgramTraffic, ASysExReachesTheSynthBeforeTheNoteThatFollowedItInOnePeriod) {
  JackPeer keys("orderKeys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  JackPeer synth("orderSynth");
  start(keys, synth);
  ASSERT_TRUE(test::waitFor(
      [&] {
        keys.send({0x80, 0x3C, 0x00});
        return synth.receivedCount() > 0;
      },
      10s));

  constexpr int kRounds = 20;
  int rounds = 0;
  for (int attempt = 0; attempt < 2 * kRounds && rounds < kRounds; ++attempt) {
    const auto tag = static_cast<std::uint8_t>(attempt);
    const Bytes sysex = {0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, tag, 0xF7};
    const Bytes note = {0x90, tag, 0x40};
    keys.sendTogether({sysex, note});
    if (!test::waitFor([&] { return synth.got(sysex) && synth.got(note); }, 2s)) continue;
    ++rounds;
    const auto received = synth.received();
    const auto at = [&](const Bytes& bytes) {
      return std::find_if(received.begin(), received.end(),
                          [&](const JackPeer::Received& r) { return r.bytes == bytes; });
    };
    EXPECT_LT(at(sysex), at(note)) << "round " << attempt << ": the note overtook the SysEx";
  }
  EXPECT_EQ(rounds, kRounds) << "too many rounds lost";
  quit(10s);
}

}  // namespace
}  // namespace tarvello
