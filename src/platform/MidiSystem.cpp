#include "platform/MidiSystem.h"

#include "platform/ErrorReport.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

const QString kSection = QStringLiteral("TarvelloEngine");
const QString kKey = QStringLiteral("MidiSystem");

}  // namespace

std::optional<MidiSystem> MidiSystemFromName(const QString& name) {
  for (const MidiSystem system : {MidiSystem::Auto, MidiSystem::Alsa, MidiSystem::Jack}) {
    if (name.compare(MidiSystemName(system), Qt::CaseInsensitive) == 0) return system;
  }
  return std::nullopt;
}

MidiSystem ParseMidiSystem(const QString& name) {
  return MidiSystemFromName(name).value_or(MidiSystem::Auto);
}

QString MidiSystemName(MidiSystem system) {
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

MidiSystem ReadMidiSystem(const QString& iniFileName) {
  return ParseMidiSystem(ProfileFile(iniFileName).readString(kSection, kKey, QString()));
}

void StoreMidiSystem(const QString& iniFileName, MidiSystem system) {
  StoreReportingErrors([&] {
    ProfileFile ini(iniFileName);
    ini.writeString(kSection, kKey, MidiSystemName(system));
    ini.commit();
  });
}

}  // namespace tarvello
