#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <algorithm>

#include "JackPeer.h"
#include "TestSupport.h"
#include "engine/Engine.h"
#include "midi/DeviceCatalogue.h"
#include "platform/Clock.h"
#include "platform/ProfileFile.h"
#include "platform/jack/JackMidiService.h"
#include "ui/Lamp.h"
#include "ui/MainWindow.h"

namespace tarvello {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The main window over the engine on the private JACK server. A patchbay removes one of the
// program's links (the keyboard's to its input, its output's to the synth): the lamp stops
// showing lime, the program leaves the link removed, and Reopen makes it again.
TEST(LinkLamp, ALinkAPatchbayRemovesShowsOnItsLampUntilReopenMakesItAgain) {
  test::JackPeer keys("keys");
  if (!keys.ok()) GTEST_SKIP() << "no JACK server answers (JACK_DEFAULT_SERVER)";
  test::JackPeer synth("synth");
  test::TempSettings settings;
  {
    ProfileFile ini(settings.fileName());
    ini.writeString("TarvelloEngine", "MidiInDeviceName", keys.outDevice());
    ini.writeString("Preset_default", "Device0", synth.inDevice());
    ini.commit();
  }
  JackMidiService midi("Tarvello");
  const MonotonicClock clock;
  DeviceCatalogue catalogue(midi);
  Engine engine({midi, catalogue, settings.fileName()});
  followDevices(midi, catalogue, engine);
  MainWindow window(engine, catalogue, settings.fileName());
  window.show();
  QEventLoop idle;  // the window starts the engine at the loop's first idle moment
  QTimer::singleShot(20, &idle, &QEventLoop::quit);
  idle.exec();

  const std::string ours = midi.clientName();
  std::string toSynth = "to " + synth.inName();
  std::replace(toSynth.begin(), toSynth.end(), ':', '.');
  struct Link {
    const char* name;
    Lamp* lamp;
    std::string from;
    std::string to;
  };
  const Link links[] = {
      {"input", window.midiInLamp, keys.outName(), ours + ":in"},
      {"output", window.channelLamps[0], ours + ":" + toSynth, synth.inName()},
  };
  for (const Link& link : links) {
    SCOPED_TRACE(link.name);
    ASSERT_TRUE(test::waitFor([&] { return link.lamp->state() == MidiPortState::Opened; }));
    ASSERT_EQ(QProcess::execute("jack_disconnect", {QString::fromStdString(link.from),
                                                    QString::fromStdString(link.to)}),
              0);
    ASSERT_TRUE(test::waitFor([&] { return link.lamp->state() == MidiPortState::Unlinked; }));
    EXPECT_EQ(link.lamp->toolTip(), "not connected");

    // A device that appears has the program look at the server again: the link stays removed.
    const test::JackPeer newcomer(std::string("newcomer-") + link.name);
    ASSERT_TRUE(
        test::waitFor([&] { return window.midiInComboBox->findText(newcomer.outDevice()) >= 0; }));
    EXPECT_EQ(link.lamp->state(), MidiPortState::Unlinked);

    window.reopenAction->trigger();
    ASSERT_TRUE(test::waitFor([&] { return link.lamp->state() == MidiPortState::Opened; }));
    EXPECT_EQ(link.lamp->toolTip(), "open");
    const Bytes note{0x90, 0x3C, 0x40};
    const std::size_t before = synth.receivedCount();
    EXPECT_TRUE(test::waitFor([&] {
      const auto received = synth.received();
      if (std::any_of(received.begin() + static_cast<std::ptrdiff_t>(before), received.end(),
                      [&](const auto& r) { return r.bytes == note; }))
        return true;
      keys.send(note);  // again until it arrives: PipeWire makes links a while after asked
      test::waitFor([] { return false; }, std::chrono::milliseconds(20));
      return false;
    })) << "routing goes on";
  }
}

}  // namespace
}  // namespace tarvello
