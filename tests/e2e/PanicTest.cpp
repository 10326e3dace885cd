#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <algorithm>

#include "JackPeer.h"
#include "TappedJack.h"
#include "TestSupport.h"
#include "Windows.h"
#include "app/Program.h"
#include "midi/DeviceCatalogue.h"
#include "platform/ProfileFile.h"
#include "ui/MainWindow.h"
#include "ui/OptionsDialog.h"

namespace tarvello {
namespace {

using test::findWindow;

// The whole program in this process, on the private JACK server: a note is held on synth A
// while the options window has the focus, and Ctrl+K stops it. Every open output gets, on each
// of the 16 channels, a Note Off for what is still down there and the three silencing
// controllers; counted at the program's ports, and the held note's end at the synth.
TEST(Panic, ReachesEveryOpenOutputOnAllSixteenChannels) {
  test::JackPeer keys("keys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  test::JackPeer synthA("synthA");
  test::JackPeer synthB("synthB");
  test::TempSettings settings;
  {
    ProfileFile ini(settings.fileName());
    ini.writeString("TarvelloEngine", "MidiInDeviceName", keys.outDevice());
    for (int channel = 0; channel < 16; ++channel) {
      ini.writeString("Preset_default", QStringLiteral("Device%1").arg(channel),
                      (channel == 1 ? synthB : synthA).inDevice());
    }
    ini.commit();
  }
  test::TappedJack tapped;
  auto& [jack, midi, clock] = tapped;
  const DeviceCatalogue catalogue(midi);
  const int a = catalogue.outputNames.indexOf(synthA.inDevice());
  const int b = catalogue.outputNames.indexOf(synthB.inDevice());

  const std::vector<std::uint8_t> noteOff{0x80, 0x3C, 0x00};
  auto noteEndedAtA = [&] {
    const auto atA = synthA.received();
    return std::any_of(atA.begin(), atA.end(), [&](const auto& r) { return r.bytes == noteOff; });
  };
  bool held = false;
  QTimer::singleShot(300, [&] {
    // Played again until it sounds, as the ports may still be connecting (slowly, in a
    // sanitizer's build on a busy machine); a slow build can deliver several, so the end is
    // awaited by its own bytes rather than by a count.
    auto lastSent = std::chrono::steady_clock::time_point{};
    held = test::waitFor(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (synthA.receivedCount() == 0 && now - lastSent > std::chrono::milliseconds(100)) {
            keys.send({0x90, 0x3C, 0x40});
            lastSent = now;
          }
          return synthA.receivedCount() > 0;
        },
        std::chrono::seconds(20));
    auto* form = findWindow<MainWindow>();
    form->activateWindow();
    [[maybe_unused]] const bool active = QTest::qWaitForWindowActive(form);
    QTest::keyClick(form, Qt::Key_O, Qt::ControlModifier);
    auto* options = findWindow<OptionsDialog>();
    [[maybe_unused]] const bool optionsActive = QTest::qWaitForWindowActive(options);
    QTest::keyClick(options, Qt::Key_K, Qt::ControlModifier);
    test::waitFor(noteEndedAtA, std::chrono::seconds(5));
    form->close();
  });
  EXPECT_EQ(runProgram({midi, settings.fileName()}), 0);
  ASSERT_TRUE(held);

  auto silencing = [](std::vector<std::uint32_t> noteOffs) {
    std::vector<std::uint32_t> messages;
    for (std::uint32_t channel = 0; channel < 16; ++channel) {
      for (std::uint32_t off : noteOffs) {
        if ((off & 0x0F) == channel) messages.push_back(off);
      }
      for (std::uint32_t controller : {64u, 66u, 67u, 120u, 123u})
        messages.push_back(0xB0 | channel | controller << 8);
    }
    return messages;
  };
  auto sent = midi.sent();
  std::vector<std::uint32_t> toA = sent[a];
  const auto firstNoteOn = std::find(toA.begin(), toA.end(), 0x403C90u);
  ASSERT_NE(firstNoteOn, toA.end());
  toA.erase(toA.begin(), std::find(toA.begin(), toA.end(), 0x003C80u));
  EXPECT_EQ(toA, silencing({0x003C80}));
  EXPECT_EQ(sent[b], silencing({}));
  EXPECT_TRUE(noteEndedAtA());
}

}  // namespace
}  // namespace tarvello
