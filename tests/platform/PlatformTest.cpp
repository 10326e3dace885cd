/*
 * Checks small platform pieces one by one: MIDI message lengths, port names for display, a name
 * list, a clock, the handover of a role between threads, and the configuration folder. No test
 * relies on another. The folder test changes XDG_CONFIG_HOME for the whole process, and puts a
 * value that was set before back at its end.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "platform/MidiService.h"
#include "platform/NameList.h"
#include "platform/ThreadRole.h"
#include "platform/UserFolder.h"
#include "platform/rtmidi/RtMidiService.h"

namespace tarvello {
namespace {

TEST(ShortMessageLength, FollowsTheStatusByte) {
  // A byte below 0x80 is no status and gives 0. Up to 0xEF the high four bits decide, so 0x93
  // counts like 0x90; from 0xF0 on the whole byte does.
  const std::pair<std::uint8_t, int> cases[] = {
      {0x00, 0}, {0x7F, 0}, {0x80, 3}, {0x93, 3}, {0xAF, 3}, {0xB0, 3}, {0xC5, 2}, {0xD0, 2},
      {0xE1, 3}, {0xF0, 1}, {0xF1, 2}, {0xF2, 3}, {0xF3, 2}, {0xF6, 1}, {0xF8, 1}, {0xFE, 1},
  };
  for (const auto& [status, length] : cases)
    EXPECT_EQ(shortMessageLength(status), length) << +status;
}

TEST(PortDisplayName, DropsOnlyAlsasTrailingAddress) {
  EXPECT_EQ(portDisplayName("Midi Through:Midi Through Port-0 14:0"),
            "Midi Through:Midi Through Port-0");
  EXPECT_EQ(portDisplayName("USB Keys:USB Keys MIDI 1 24:1"), "USB Keys:USB Keys MIDI 1");
  EXPECT_EQ(portDisplayName("keys:out"), "keys:out");
  EXPECT_EQ(portDisplayName("a:port 3"), "a:port 3");
}

TEST(NameList, LooksUpWithoutRegardToCaseAndNotifiesEveryChange) {
  NameList list;
  int changes = 0;
  list.onChange = [&](NameList* sender) {
    EXPECT_EQ(sender, &list);
    ++changes;
  };
  list.add("Piano");
  list.add("piano");
  list.add("Ärger");
  EXPECT_EQ(list.indexOf("PIANO"), 0);
  EXPECT_EQ(list.indexOf("ärger"), 2);
  EXPECT_EQ(list.indexOf("Organ"), -1);
  // The list goes from Piano, piano, Ärger to Ärger, piano, Piano, then Ärger, Organ, Piano, and
  // ends without its first item. With the three adds that makes six changes.
  list.exchange(0, 2);
  list.put(1, "Organ");
  list.remove(0);
  EXPECT_EQ(changes, 6);
  EXPECT_EQ(list.items(), (std::vector<QString>{"Organ", "Piano"}));
}

TEST(Clock, FollowsTheMonotonicClockAndOnlyMovesForward) {
  const MonotonicClock clock;
  const auto before = std::chrono::steady_clock::now();
  const Clock::time_point first = clock.now();
  const Clock::time_point second = clock.now();
  const auto after = std::chrono::steady_clock::now();
  EXPECT_LE(before, first);
  EXPECT_LE(first, second);
  EXPECT_LE(second, after);
}

// A role passes from one thread to the next only once the one playing it has ended, as the
// reader thread of a port opened again or a restarted timer's thread takes over.
TEST(ThreadRole, PassesToAnotherThreadOnlyOnceItsThreadHasEnded) {
  ThreadRole role;
  std::thread([&] { role.check(); }).join();
  role.check();
  role.check();
#ifdef NDEBUG
  GTEST_SKIP() << "the check is compiled away in a release build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The joined thread had ended, so this one could take the role. It is still running here, so a
  // check on yet another thread has to abort.
  EXPECT_DEATH(std::thread([&] { role.check(); }).join(), "another thread");
#endif
}

TEST(UserConfigFolder, PrefersAnAbsoluteXdgConfigHome) {
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/srv/config");
  EXPECT_EQ(userConfigFolder(), "/srv/config/");
  qputenv("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(userConfigFolder(), QDir::homePath() + "/.config/");
  qunsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(userConfigFolder(), QDir::homePath() + "/.config/");
  if (!saved.isNull()) qputenv("XDG_CONFIG_HOME", saved);
}

}  // namespace
}  // namespace tarvello
