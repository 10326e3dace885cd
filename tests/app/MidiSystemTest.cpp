/*
 * Checks how a choice of MIDI system is spelled, read, stored, overridden and at last turned into
 * a service. Names are parsed first without a file; the settings tests then work on temporary
 * files of their own, so no state passes between their cases. The last test calls openMidiSystem
 * and tells from the returned object's class which system was taken. It depends on the process
 * environment and on the machine, and its second half is skipped where no JACK server answers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "app/MidiSystemChoice.h"
#include "platform/ErrorReport.h"
#include "platform/MidiSystem.h"
#include "platform/jack/JackMidiService.h"
#include "platform/rtmidi/RtMidiService.h"

namespace tarvello {
namespace {

using test::TempSettings;

TEST(MidiSystem, NamesMatchInAnyCaseAndAnythingElseIsAuto) {
  const struct {
    const char* text;
    std::optional<MidiSystem> named;  // midiSystemFromName: the command line's strict reading
  } cases[] = {
      {"auto", MidiSystem::Auto}, {"alsa", MidiSystem::Alsa}, {"jack", MidiSystem::Jack},
      {"ALSA", MidiSystem::Alsa}, {"JaCk", MidiSystem::Jack}, {"AUTO", MidiSystem::Auto},
      {"", std::nullopt},         {"oss", std::nullopt},      {"jack2", std::nullopt},
      {"al sa", std::nullopt},    {"pipewire", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(midiSystemFromName(c.text), c.named);
    // The lenient reading is the strict one with Auto in place of no match: "oss" gives nullopt
    // above and Auto here.
    EXPECT_EQ(parseMidiSystem(c.text), c.named.value_or(MidiSystem::Auto));
  }
  // What midiSystemName writes must read back as the same system, or a stored choice would change
  // at the next start.
  for (const MidiSystem system : {MidiSystem::Auto, MidiSystem::Alsa, MidiSystem::Jack})
    EXPECT_EQ(parseMidiSystem(midiSystemName(system)), system);
}

// Section and key match in any letter case, and blanks and a carriage return around the value are
// dropped. The same key under [Tarvello] counts as nothing stored.
TEST(MidiSystem, TheStoredChoiceIsReadFromItsSectionOnly) {
  const struct {
    const char* content;  // nullptr: no file
    MidiSystem read;
  } cases[] = {
      {nullptr, MidiSystem::Auto},
      {"[TarvelloEngine]\nTimerInterval=4\n", MidiSystem::Auto},
      {"[TarvelloEngine]\nMidiSystem=jack\n", MidiSystem::Jack},
      {"[tarvelloengine]\r\n  midisystem =  ALSA  \r\n", MidiSystem::Alsa},
      {"[TarvelloEngine]\nMidiSystem=oss\n", MidiSystem::Auto},
      {"[TarvelloEngine]\nMidiSystem=\n", MidiSystem::Auto},
      {"[Tarvello]\nMidiSystem=jack\n", MidiSystem::Auto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    TempSettings settings;
    if (c.content) settings.write(c.content);
    EXPECT_EQ(readMidiSystem(settings.fileName()), c.read);
  }
}

// Storing touches the one line: the rest of the file, its comments and line ends, stay as
// they were, and the stored values are the lower-case names.
TEST(MidiSystem, StoringUpdatesItsLineAndKeepsTheRestByteForByte) {
  TempSettings settings;
  settings.write(
      "; my rig\r\n"
      "[TarvelloEngine]\r\n"
      "MidiInDeviceName=Keys (1.0)\r\n"
      "midisystem=Jack\r\n"
      "TimerInterval=4\r\n"
      "[Presets]\r\n"
      "PresetsCount=0\r\n");
  // The key is found in any letter case and keeps its spelling: "midisystem=Jack" becomes
  // "midisystem=alsa", with no second line added.
  storeMidiSystem(settings.fileName(), MidiSystem::Alsa);
  EXPECT_EQ(settings.read(),
            "; my rig\r\n"
            "[TarvelloEngine]\r\n"
            "MidiInDeviceName=Keys (1.0)\r\n"
            "midisystem=alsa\r\n"
            "TimerInterval=4\r\n"
            "[Presets]\r\n"
            "PresetsCount=0\r\n");

  TempSettings fresh;
  fresh.write("[Presets]\nPresetsCount=0\n");
  // With no section to update, section and key are appended at the end.
  storeMidiSystem(fresh.fileName(), MidiSystem::Jack);
  EXPECT_EQ(fresh.read(), "[Presets]\nPresetsCount=0\n[TarvelloEngine]\nMidiSystem=jack\n");
  // The second store must find the line the first one added. Auto is written out as a value; the
  // line is not removed.
  storeMidiSystem(fresh.fileName(), MidiSystem::Auto);
  EXPECT_EQ(fresh.read(), "[Presets]\nPresetsCount=0\n[TarvelloEngine]\nMidiSystem=auto\n");
}

// The choice is stored from a window: a write that fails is reported, never thrown at it.
TEST(MidiSystem, AStoreThatFailsIsReportedNotRaised) {
  TempSettings settings;
  ASSERT_TRUE(
      QDir().mkpath(settings.fileName()));  // root can write anywhere, but not over a folder
  std::vector<std::string> reported;
  setErrorReporter([&](const std::exception& error) { reported.push_back(error.what()); });
  EXPECT_NO_THROW(storeMidiSystem(settings.fileName(), MidiSystem::Jack));
  // The reporter refers to the local vector, so it is taken off before that vector goes out of
  // scope.
  setErrorReporter(nullptr);
  // Without a message the loop below would pass having checked nothing.
  ASSERT_FALSE(reported.empty());
  for (const std::string& message : reported)
    EXPECT_NE(message.find(settings.fileName().toStdString()), std::string::npos) << message;
}

TEST(ChosenMidiSystem, TheCommandLineWinsOverTheStoredChoiceAndIsNotStored) {
  const struct {
    const char* stored;  // nullptr: nothing stored
    // Optional, because an explicit Auto is a choice too: it overrides a stored "alsa", while
    // nullopt leaves the stored value in force.
    std::optional<MidiSystem> commandLine;
    MidiSystem chosen;
  } cases[] = {
      {nullptr, std::nullopt, MidiSystem::Auto},    {"jack", std::nullopt, MidiSystem::Jack},
      {"alsa", std::nullopt, MidiSystem::Alsa},     {"jack", MidiSystem::Alsa, MidiSystem::Alsa},
      {"alsa", MidiSystem::Auto, MidiSystem::Auto}, {nullptr, MidiSystem::Jack, MidiSystem::Jack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "nothing stored");
    TempSettings settings;
    if (c.stored) settings.write(QByteArray("[TarvelloEngine]\nMidiSystem=") + c.stored + "\n");
    const QByteArray before = settings.read();
    EXPECT_EQ(chosenMidiSystem(c.commandLine, settings.fileName()), c.chosen);
    EXPECT_EQ(settings.read(), before);
    // Asking must not create the file either: with nothing stored, there is still none afterwards.
    EXPECT_EQ(QFile::exists(settings.fileName()), c.stored != nullptr);
  }
}

// Sets an environment variable for the scope's life.
class ScopedEnvironment {
 public:
  // The old value is read in the initializers, before the body overwrites it. had_ is kept apart
  // because qgetenv returns an empty array both for an unset variable and for an empty one.
  ScopedEnvironment(const char* name, const QByteArray& value)
      : name_(name), had_(qEnvironmentVariableIsSet(name)), previous_(qgetenv(name)) {
    qputenv(name, value);
  }
  ~ScopedEnvironment() {
    if (had_) {
      qputenv(name_, previous_);
    } else {
      qunsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; the string literals used here
  // do.
  const char* name_;
  bool had_;
  QByteArray previous_;
};

// "auto" takes JACK while a server answers, ALSA while only the sequencer does; "alsa" never turns
// to JACK, even with a server there.
TEST(OpenMidiSystem, EachChoiceOpensItsSystemAndAutoFollowsTheServer) {
  // Both casts are checked, so the service must be of exactly the expected class. A failed ASSERT
  // leaves only this lambda, and the later checks still run.
  const auto check = [](MidiSystem choice, bool jack) {
    SCOPED_TRACE(midiSystemName(choice).toStdString());
    const std::unique_ptr<MidiService> midi = openMidiSystem(choice, "Tarvello");
    ASSERT_NE(midi, nullptr);
    EXPECT_EQ(dynamic_cast<JackMidiService*>(midi.get()) != nullptr, jack);
    EXPECT_EQ(dynamic_cast<RtMidiService*>(midi.get()) != nullptr, !jack);
  };
  {
    SCOPED_TRACE("no JACK server");
    // The process id in the name keeps it from matching a server that is really running.
    const ScopedEnvironment server("JACK_DEFAULT_SERVER",
                                   QByteArray("tarvello-none-") + QByteArray::number(::getpid()));
    // Keeps the JACK library from starting a server by itself when it finds none.
    const ScopedEnvironment noStart("JACK_NO_START_SERVER", "1");
    ASSERT_FALSE(JackMidiService::serverAnswers());
    // Without the sequencer either, JACK, which looks for a server once a second.
    check(MidiSystem::Auto, ::access("/dev/snd/seq", F_OK) != 0);
    check(MidiSystem::Alsa, false);
    // JACK chosen by name still yields its service while no server answers.
    check(MidiSystem::Jack, true);
  }
  // The block's end has restored the environment, so this asks for the server the test was started
  // with.
  if (!JackMidiService::serverAnswers()) GTEST_SKIP() << "no JACK server answers";
  SCOPED_TRACE("a JACK server answers");
  check(MidiSystem::Auto, true);
  check(MidiSystem::Alsa, false);
  check(MidiSystem::Jack, true);
}

}  // namespace
}  // namespace tarvello
