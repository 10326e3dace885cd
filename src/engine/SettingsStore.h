#pragma once

#include <QHash>
#include <QString>
#include <array>
#include <utility>
#include <vector>

#include "engine/RoutingRules.h"
#include "engine/Zone.h"
#include "midi/DeviceCatalogue.h"

namespace tarvello {

// The engine's part of the settings file: the input, the timer period, the Program Change
// channel and the preset chosen ("TarvelloEngine"), the inputs beyond the first
// ("MidiInDevices"), the outputs' delays ("MidiOutDelays"), and every preset's channels and
// zones ("Preset_<name>"). The presets' channels are kept in memory once read
// or stored, so that switching presets goes on as the user left them even while the file cannot
// be written. Writes throw what ProfileFile throws; the caller reports them.
class SettingsStore {
 public:
  // Inputs open beside the first, at most.
  static constexpr int kMaxMoreInputs = 15;
  // Settings files are read no further than this many delay entries.
  static constexpr int kMaxStoredDevices = 65536;

  using Mapping = std::array<QString, kMidiChannels>;   // a preset's device names, by channel
  using Delays = std::vector<std::pair<QString, int>>;  // device name, delay in ms

  // What start reads; out-of-range values come back as the defaults.
  struct Stored {
    QString input;
    std::vector<QString> moreInputs;  // the inputs open beside it, by name
    Delays delays;                    // each clamped to 0 to maxDelayMs
    int timerInterval = 4;
    int programChangeChannel = 0;
    int presetIndex = 0;
  };
  // What the engine stores at its end and whenever a device is forgotten.
  struct Current {
    QString input;  // empty: the stored name is kept for the day the device is back
    std::vector<QString> moreInputs;
    Delays delays;          // the remembered devices, in the catalogue's order
    int listedDevices = 0;  // entries beyond the delays up to this count are cleared
    int timerInterval = 4;
    int programChangeChannel = 0;
    int presetIndex = 0;
  };

  // A zone as the file names its device and input (empty: every input); the zone's own
  // device and input are left for the engine to resolve.
  struct StoredZone {
    QString device;
    QString input;
    Zone zone;
  };
  // Zones read per preset, at most.
  static constexpr int kMaxZones = 64;

  explicit SettingsStore(QString fileName) : fileName_(std::move(fileName)) {}

  const QString& fileName() const { return fileName_; }

  Stored read(int maxDelayMs) const;
  void write(const Current& current);

  // A preset's stored channels, from memory once read or stored.
  const Mapping& presetMapping(const QString& preset);
  // Stores a preset's channels, leaving those given empty as they are: in memory first, then in
  // the file.
  void storePresetMapping(const QString& preset, const Mapping& mapping);
  // A preset's zones ("ZoneCount", then "Zone<n>Device" and the rest, in its section), from
  // memory once read. A damaged zone is told on standard error the first time it is read and
  // left out; a missing key takes its default. The file is never written here.
  const std::vector<StoredZone>& presetZones(const QString& preset);
  // Stores a preset's zones in place of those it had: in memory first, then, when write is
  // set, in the file, each value written as the file's own style has it, and the keys of zones
  // beyond the new count cleared. Damaged zones, left out on reading, are gone then: that is
  // told on standard error.
  void storePresetZones(const QString& preset, const std::vector<StoredZone>& zones, bool write);
  // A renamed preset keeps its zones: those of preset from become those of preset to, in
  // memory first, then, when write is set, in the file, each key as it stands there (a
  // damaged one too), and what another preset of that name once left there cleared.
  void carryZones(const QString& from, const QString& to, bool write);
  // Every listed preset's channels and zones on device from go to device to, in memory and in
  // the file.
  void moveDevice(const std::vector<QString>& presets, const QString& from, const QString& to);

  // The devices the file names: the stored input, the devices of the stored delays and those
  // of every listed preset's channels and zones; for the catalogue, which keeps a place for those
  // that are absent.
  static StoredDevices storedDevices(const QString& fileName);

 private:
  Mapping& cachedMapping(const QString& preset);
  std::vector<StoredZone>& presetZonesFor(const QString& preset);

  const QString fileName_;
  QHash<QString, Mapping> presetMappings_;               // by case-folded preset name
  QHash<QString, std::vector<StoredZone>> presetZones_;  // the same
  QHash<QString, int> damagedZones_;                     // left out of those, the same
};

}  // namespace tarvello
