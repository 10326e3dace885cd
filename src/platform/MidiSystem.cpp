/*
 * Converts the choice of MIDI system between enum value, name and settings entry. midiSystemName
 * holds the only spellings: parsing compares against its results and storing writes them, so a
 * stored choice reads back as the same value.
 */
#include "platform/MidiSystem.h"

#include "platform/ErrorReport.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

const QString kSection = QStringLiteral("TarvelloEngine");
const QString kKey = QStringLiteral("MidiSystem");

}  // namespace

std::optional<MidiSystem> midiSystemFromName(const QString& name) {
  for (const MidiSystem system : {MidiSystem::Auto, MidiSystem::Alsa, MidiSystem::Jack}) {
    if (name.compare(midiSystemName(system), Qt::CaseInsensitive) == 0) return system;
  }
  return std::nullopt;
}

MidiSystem parseMidiSystem(const QString& name) {
  return midiSystemFromName(name).value_or(MidiSystem::Auto);
}

QString midiSystemName(MidiSystem system) {
  switch (system) {
    case MidiSystem::Alsa:
      return QStringLiteral("alsa");
    case MidiSystem::Jack:
      return QStringLiteral("jack");
    case MidiSystem::Auto:
      break;
  }
  return QStringLiteral("auto");
}

MidiSystem readMidiSystem(const QString& iniFileName) {
  return parseMidiSystem(ProfileFile(iniFileName).readString(kSection, kKey, QString()));
}

void storeMidiSystem(const QString& iniFileName, MidiSystem system) {
  storeReportingErrors([&] {
    ProfileFile ini(iniFileName);
    ini.writeString(kSection, kKey, midiSystemName(system));
    // Only commit touches the disk: it applies the write to the file as it stands by then, and
    // throws SettingsWriteError if that fails.
    ini.commit();
  });
}

}  // namespace tarvello
