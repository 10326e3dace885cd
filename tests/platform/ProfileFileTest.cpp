/*
 * Runs the settings reader and writer on real files in a temporary folder: how integers are
 * parsed, how sections and keys are matched, and what a commit does to the bytes already there.
 * The usual path is to write raw content, open a ProfileFile on it, hand it writes, commit, and
 * then compare the file's bytes or read them back through a new object. The later tests put links,
 * missing folders, a folder or a size limit in the way of the commit. Two of them change state of
 * the whole process, the error reporter and the file size limit, and must undo that before they
 * end.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <csignal>

#include "TestSupport.h"
#include "platform/ErrorReport.h"
#include "platform/Errors.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

using test::TempSettings;

TEST(ParseProfileInteger, ReadsTheStoredForms) {
  // An empty optional stands for text that is not an integer as a whole, so "1 2" gives nothing
  // rather than 1. A leading zero does not mean octal: 010 is 10. Hexadecimal may fill all 32
  // bits, so 0xFFFFFFFF wraps to -1, while decimal 2147483648, one past INT32_MAX, is refused.
  const struct {
    const char* text;
    std::optional<int> value;
  } cases[] = {
      {"4", 4},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 10},
      {"$1F", 31},
      {"x10", 16},
      {"X10", 16},
      {"  -5", -5},
      {"+7", 7},
      {"-0x10", -16},
      {"0xFFFFFFFF", -1},
      {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},
      {"abc", {}},
      {"", {}},
      {"0x", {}},
      {"$", {}},
      {"0xZ", {}},
      {"1 2", {}},
      {"--1", {}},
      {"2147483648", {}},
      {"0x100000000", {}},
      {"1.5", {}},
      {"٣", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseProfileInteger(QString::fromUtf8(c.text)), c.value) << c.text;
  }
}

TEST(ProfileFile, AbsentFileSectionOrKeyGivesTheDefault) {
  TempSettings settings;
  const ProfileFile absent(settings.fileName());
  EXPECT_EQ(absent.readInteger("TarvelloEngine", "TimerInterval", 4), 4);
  settings.write("[TarvelloEngine]\nPresetIndex=2\n");
  const ProfileFile ini(settings.fileName());
  // Here the section exists without the key; in the next line the key exists, but under another
  // section, which must not be searched.
  EXPECT_EQ(ini.readInteger("TarvelloEngine", "TimerInterval", 4), 4);
  EXPECT_EQ(ini.readString("Other", "PresetIndex", "none"), "none");
  EXPECT_EQ(ini.readInteger("TarvelloEngine", "PresetIndex", 0), 2);
}

TEST(ProfileFile, NamesMatchInAnyLetterCaseAndTheFirstMatchWins) {
  TempSettings settings;
  settings.write(
      "[tarvelloengine]\n"
      "  timerinterval =  0x10  \n"
      "TimerInterval=99\n"
      "[TARVELLOENGINE]\n"
      "PresetIndex=7\n"
      "[Preset_Live]\nDevice0=Synth A (5.1)\n");
  const ProfileFile ini(settings.fileName());
  // Two keys match and the first one counts: its blanks are trimmed and 0x10 is read as 16, while
  // the later 99 is passed over.
  EXPECT_EQ(ini.readInteger("TarvelloEngine", "TimerInterval", 4), 16);
  EXPECT_EQ(ini.readInteger("TarvelloEngine", "PresetIndex", 0), 0) << "second section ignored";
  EXPECT_EQ(ini.readString("preset_LIVE", "DEVICE0", ""), "Synth A (5.1)");
}

TEST(ProfileFile, WritesUpdateInPlaceAppendToTheirSectionAndRemoveNothing) {
  TempSettings settings;
  settings.write(
      "; kept comment\r\n"
      "[Tarvello]\r\n"
      "Left=5\r\n"
      "Stale=1\r\n"
      "\r\n"
      "[Presets]\r\n"
      "PresetsCount=3\r\n"
      "PresetName3=Old");
  ProfileFile ini(settings.fileName());
  // Names match in any letter case, but the file's own spelling stays: the line becomes Left=100,
  // not LEFT=100.
  ini.writeInteger("tarvello", "LEFT", 100);
  ini.writeInteger("Tarvello", "Top", 50);
  ini.writeString("Font", "Name", "DejaVu Sans");
  ini.writeInteger("Presets", "PresetsCount", 1);
  ini.commit();
  // Top goes after the last key of its section, before the blank line that sets off the next one.
  // Added lines take the file's CRLF, and the last line, which had no end, gets one before [Font]
  // follows. PresetName3 stays although the count drops to 1.
  EXPECT_EQ(settings.read(),
            "; kept comment\r\n"
            "[Tarvello]\r\n"
            "Left=100\r\n"
            "Stale=1\r\n"
            "Top=50\r\n"
            "\r\n"
            "[Presets]\r\n"
            "PresetsCount=1\r\n"
            "PresetName3=Old\r\n"
            "[Font]\r\n"
            "Name=DejaVu Sans\r\n");
}

TEST(ProfileFile, DamagedContentIsReadAsFarAsItMakesSenseAndKeptByteForByte) {
  TempSettings settings;
  // The length is given because the text begins with a zero byte, where a plain C string would
  // end. The 9 also takes in the literal's closing zero.
  QByteArray junk("\x00\xff\xfe[\x01=\x02\x7f", 9);
  const QByteArray longLine(200000, 'z');
  const QByteArray content = junk + "\n" + longLine + "\nno equals sign here\n[Tarvello]\n" + junk +
                             "\nLeft=12\n=orphan value\n[Presets";
  settings.write(content);
  ProfileFile ini(settings.fileName());
  // A junk line holding both a bracket and an equals sign stands between the header and this key,
  // and must not end the section.
  EXPECT_EQ(ini.readInteger("Tarvello", "Left", 0), 12);
  ini.writeInteger("Tarvello", "Top", 3);
  ini.commit();
  const QByteArray after = settings.read();
  EXPECT_TRUE(after.startsWith(junk + "\n" + longLine + "\nno equals sign here\n[Tarvello]\n" +
                               junk + "\nLeft=12\n=orphan value\nTop=3\n"));
  // The unclosed header at the end of the file gains only the line end it lacked; Top has gone in
  // ahead of it.
  EXPECT_TRUE(after.endsWith("[Presets\n"));
}

// A file whose last line ends in a lone CR (written by another tool): a write that adds a
// line after it must not turn that CR into part of a line end.
TEST(ProfileFile, ALastLineEndingInALoneCarriageReturnKeepsItsBytes) {
  TempSettings settings;
  settings.write("[A]\nk=x\r");
  ProfileFile ini(settings.fileName());
  ini.writeInteger("B", "n", 1);
  ini.commit();
  EXPECT_TRUE(settings.read().startsWith("[A]\nk=x\r")) << settings.read().toStdString();
  // The check above would also pass if a bare LF had been put after the CR. The pair would then
  // read as one line end and the value as "x", which only reading it back shows.
  EXPECT_EQ(ProfileFile(settings.fileName()).readString("A", "k", ""), "x\r");
}

TEST(ProfileFile, ValuesCannotOpenLinesOfTheirOwn) {
  TempSettings settings;
  ProfileFile ini(settings.fileName());
  ini.writeString("Presets", "PresetName1", "Live\n[TarvelloEngine]\r\nTimerInterval=1");
  ini.commit();
  const ProfileFile again(settings.fileName());
  // The CR and LF characters are dropped and the pieces joined, so what looks like a header stays
  // part of the value on its key's line.
  EXPECT_EQ(again.readString("Presets", "PresetName1", ""), "Live[TarvelloEngine]TimerInterval=1");
  EXPECT_EQ(again.readInteger("TarvelloEngine", "TimerInterval", 4), 4);
}

TEST(ProfileFile, ASectionNameWithABracketRoundTrips) {
  TempSettings settings;
  // The second round must find the section the first one wrote. If the name were cut at its first
  // bracket, it would not match and a second header would be added.
  for (int round = 0; round < 2; ++round) {
    ProfileFile ini(settings.fileName());
    ini.writeString("Preset_a]b", "Device0", QString::number(round));
    ini.commit();
  }
  EXPECT_EQ(ProfileFile(settings.fileName()).readString("Preset_a]b", "Device0", ""), "1");
  EXPECT_EQ(settings.read(), "[Preset_a]b]\nDevice0=1\n");
}

// Stored names are read without the blanks around them; names asked for match the same way,
// so writing a section again finds it instead of appending another header.
TEST(ProfileFile, NamesMatchWithoutTheBlanksAroundThemOnReadingAndWriting) {
  TempSettings settings;
  for (int round = 0; round < 2; ++round) {
    ProfileFile ini(settings.fileName());
    ini.writeString("Preset_Live ", "Device0", QString::number(round));
    // In the first round the section is not in the file yet, so this key has to land under the
    // header that the write before it brings in.
    ini.writeString("Preset_Live ", "Device1", "B");
    ini.commit();
  }
  EXPECT_EQ(settings.read(), "[Preset_Live ]\nDevice0=1\nDevice1=B\n");
  const ProfileFile ini(settings.fileName());
  for (const char* section : {"Preset_Live ", "Preset_Live", " preset_live\t"})
    EXPECT_EQ(ini.readString(section, "Device0", ""), "1") << section;
}

// What earlier builds wrote for a preset named "Live ": a header for every key.
TEST(ProfileFile, AFileWithRepeatedBlankEndedHeadersKeepsItsFirstSection) {
  TempSettings settings;
  settings.write("[Preset_Live ]\nDevice0=Synth A (5.1)\n[Preset_Live ]\nDevice1=Old\n");
  ProfileFile ini(settings.fileName());
  EXPECT_EQ(ini.readString("Preset_Live", "Device0", ""), "Synth A (5.1)");
  // Device1 exists only under the repeated header, which is not searched. It is therefore added to
  // the first section, and the old line stays.
  ini.writeString("Preset_Live", "Device1", "Sampler B (1.2)");
  ini.commit();
  EXPECT_EQ(settings.read(),
            "[Preset_Live ]\nDevice0=Synth A (5.1)\nDevice1=Sampler B (1.2)\n"
            "[Preset_Live ]\nDevice1=Old\n");
  EXPECT_EQ(ProfileFile(settings.fileName()).readString("Preset_Live", "Device1", ""),
            "Sampler B (1.2)");
}

// A folder in the file's place cannot be read, even by root: reads give the defaults, the
// failure is reported once with the file's name and reason, and no write reaches it.
TEST(ProfileFile, AFileThatCannotBeReadIsReportedOnceAndNeverWritten) {
  TempSettings settings;
  const QString fileName = settings.dir() + "/tarvello.ini";
  ASSERT_TRUE(QDir().mkpath(fileName));
  std::vector<std::string> reported;
  setErrorReporter([&](const std::exception& error) { reported.push_back(error.what()); });
  std::vector<std::string> writeErrors;
  // Every pass makes a new object, so reporting only once cannot depend on something a single
  // ProfileFile remembers.
  for (int access = 0; access < 3; ++access) {
    ProfileFile ini(fileName);
    EXPECT_EQ(ini.readInteger("TarvelloEngine", "TimerInterval", 4), 4);
    ini.writeInteger("TarvelloEngine", "TimerInterval", 8);
    try {
      ini.commit();
    } catch (const SettingsWriteError& error) {
      writeErrors.push_back(error.what());
    }
  }
  // The reporter refers to the local vector, so it is removed before the ASSERTs, which leave the
  // function when they fail.
  setErrorReporter(nullptr);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find(fileName.toStdString()), std::string::npos) << reported[0];
  EXPECT_NE(reported[0].find("Is a directory"), std::string::npos) << reported[0];
  ASSERT_EQ(writeErrors.size(), 3u) << "every write fails";
  for (const std::string& message : writeErrors)
    EXPECT_NE(message.find(fileName.toStdString()), std::string::npos) << message;
  EXPECT_TRUE(QFileInfo(fileName).isDir());
  EXPECT_TRUE(QDir(fileName).isEmpty());
}

TEST(ProfileFile, CommitAppliesTheWritesToTheFileAsItStandsThen) {
  TempSettings settings;
  // Both objects are made before either commits. If the later commit wrote back the content as it
  // was at this point, Left would be lost.
  ProfileFile early(settings.fileName());
  ProfileFile late(settings.fileName());
  late.writeInteger("Tarvello", "Left", 1);
  late.commit();
  early.writeInteger("Tarvello", "Top", 2);
  early.commit();
  const ProfileFile ini(settings.fileName());
  EXPECT_EQ(ini.readInteger("Tarvello", "Left", 0), 1);
  EXPECT_EQ(ini.readInteger("Tarvello", "Top", 0), 2);
}

// Dotfiles setups link the settings file from elsewhere. A write goes through every link to
// the file at the end and replaces that one, beside itself; the links stay as they were.
TEST(ProfileFile, AWriteGoesThroughLinksAndKeepsThem) {
  const struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> links;  // link, target ("@" is the root)
    bool targetExists;
  } cases[] = {
      {"link to a file in another folder",
       {{"config/tarvello.ini", "@/dotfiles/tarvello.ini"}},
       true},
      {"chain of two links",
       {{"config/tarvello.ini", "../links/tarvello.ini"},
        {"links/tarvello.ini", "@/dotfiles/tarvello.ini"}},
       true},
      {"dangling link", {{"config/tarvello.ini", "../dotfiles/tarvello.ini"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempSettings root;
    const QDir dir(root.dir());
    for (const char* folder : {"config", "links", "dotfiles"})
      ASSERT_TRUE(dir.mkpath(folder));
    const QString target = dir.filePath("dotfiles/tarvello.ini");
    if (c.targetExists) {
      QFile file(target);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("[Tarvello]\nLeft=1\n");
      file.close();
      // 0640 differs from the 0644 expected of a new file, so a kept mode can be told from a
      // default one.
      ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    }
    for (const auto& [link, to] : c.links) {
      // The root is a temporary folder known only at run time, hence the placeholder. Targets
      // without it are relative to the folder that holds the link.
      const QByteArray linkTarget = QByteArray(to).replace("@", QFile::encodeName(root.dir()));
      ASSERT_EQ(
          ::symlink(linkTarget.constData(), QFile::encodeName(dir.filePath(link)).constData()), 0);
    }
    // The first link of a row is the one opened; any further link is reached only through it.
    const QString fileName = dir.filePath(c.links.front().first);

    ProfileFile ini(fileName);
    ini.writeInteger("Tarvello", "Top", 2);
    ini.commit();

    for (const auto& [link, to] : c.links)
      EXPECT_TRUE(QFileInfo(dir.filePath(link)).isSymLink()) << link;
    // The target is read directly, not through the link, to show that the write arrived there.
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(),
              c.targetExists ? "[Tarvello]\nLeft=1\nTop=2\n" : "[Tarvello]\nTop=2\n");
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.targetExists ? 0640u : 0644u) << "mode kept";
    EXPECT_EQ(ProfileFile(fileName).readInteger("Tarvello", "Top", 0), 2);
    for (const char* folder : {"config", "links", "dotfiles"}) {
      // The filter picks names that go on after the extension, so tarvello.ini itself does not
      // count as a leftover.
      EXPECT_EQ(QDir(dir.filePath(folder)).entryList(QDir::Files | QDir::Hidden).filter(".ini."),
                QStringList{})
          << "no temporary file left in " << folder;
    }
  }
}

TEST(ProfileFile, TheFirstCommitCreatesFolderAndFile) {
  TempSettings settings;
  const QString fileName = settings.dir() + "/new/folder/tarvello.ini";
  ProfileFile ini(fileName);
  ini.writeInteger("Tarvello", "Left", 1);
  // Neither of the two folders above the file exists yet, so the commit has to make both.
  ini.commit();
  EXPECT_TRUE(QFile::exists(fileName));
}

// A full disk, made with a file size limit: the write fails, the old file stays as it was.
TEST(ProfileFile, AFailedWriteNamesTheFileAndLeavesTheOldOneIntact) {
  TempSettings settings;
  settings.write("[Tarvello]\nLeft=1\n");
  ProfileFile ini(settings.fileName());
  ini.writeString("Tarvello", "Name", QString(4096, 'x'));

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with an error instead.
  const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, to less than the 4096 characters of the value. The hard limit
  // stays, since a process without privileges could not raise it again.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // This stays empty if the commit does not throw, and the search for the file name below then
  // fails.
  std::string message;
  try {
    ini.commit();
  } catch (const SettingsWriteError& error) {
    message = error.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, savedSignal);

  EXPECT_NE(message.find(settings.fileName().toStdString()), std::string::npos) << message;
  EXPECT_EQ(settings.read(), "[Tarvello]\nLeft=1\n");
  EXPECT_EQ(QDir(settings.dir()).entryList(QDir::Files), QStringList{"tarvello.ini"})
      << "no temporary file left behind";
}

TEST(ProfileFile, AWriteIntoAFileThatIsAFolderFailsWithItsName) {
  TempSettings settings;
  const QString fileName = settings.dir() + "/tarvello.ini";
  ASSERT_TRUE(QDir().mkpath(fileName));  // root can write anywhere, but not over a folder
  ProfileFile ini(fileName);
  ini.writeInteger("Tarvello", "Left", 2);
  // The inner catch looks at the message and throws the error again, so that EXPECT_THROW still
  // sees its type.
  EXPECT_THROW(
      {
        try {
          ini.commit();
        } catch (const SettingsWriteError& error) {
          EXPECT_NE(std::string(error.what()).find(fileName.toStdString()), std::string::npos);
          throw;
        }
      },
      SettingsWriteError);
}

}  // namespace
}  // namespace tarvello
