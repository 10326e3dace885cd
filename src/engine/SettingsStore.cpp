/*
 * Keeps the settings in a profile file: the inputs, the outputs with their delays, a few engine
 * values, and for each preset a device per channel and a list of zones. Mappings and zones are
 * read from the file on a preset's first use and then served from caches keyed by the case-folded
 * preset name, so later changes made to the file elsewhere go unnoticed for that preset. Methods
 * that change stored values open the file, write their keys and finish with one commit(). Lists
 * are stored as a count and numbered keys, and entries left behind by a shorter list are blanked.
 */
#include "engine/SettingsStore.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "engine/PresetList.h"
#include "engine/ZoneText.h"
#include "platform/ProfileFile.h"

namespace tarvello {
namespace {

const QString kEngineSection = QStringLiteral("TarvelloEngine");
const QString kDelaysSection = QStringLiteral("MidiOutDelays");
const QString kInputsSection = QStringLiteral("MidiInDevices");
const QString kInputCountKey = QStringLiteral("MidiInNumDevs");
const QString kPresetSectionPrefix = QStringLiteral("Preset_");
const QString kInputKey = QStringLiteral("MidiInDeviceName");
const QString kTimerKey = QStringLiteral("TimerInterval");
const QString kProgramChangeKey = QStringLiteral("ProgramChangeChannel");
const QString kPresetIndexKey = QStringLiteral("PresetIndex");
const QString kDeviceCountKey = QStringLiteral("MidiOutNumDevs");
// Shared by three kinds of section: the number is an input in kInputsSection, an output in
// kDelaysSection and a channel, from 0, in a preset's section.
const QString kDeviceKey = QStringLiteral("Device%1");
const QString kDelayKey = QStringLiteral("Delay%1");

const QString kZoneCountKey = QStringLiteral("ZoneCount");
// What each zone's keys are named after "Zone<n>".
constexpr std::array<QStringView, 8> kZoneKeys{u"Device",   u"Input",     u"Channel",    u"Keys",
                                               u"Velocity", u"Transpose", u"OutChannel", u"Curve"};

// "Zone<index><name>", as "Zone0Device".
QString zoneKey(int index, QStringView name) {
  return QStringLiteral("Zone") + QString::number(index) + name.toString();
}

// The zones a preset's section names, as far as they are read.
int storedZoneCount(const ProfileFile& ini, const QString& section) {
  // A negative count reads as 0 and an excessive one as kMaxZones, so a damaged file cannot make
  // the loops over a section run long.
  return std::clamp(ini.readInteger(section, kZoneCountKey, 0), 0, SettingsStore::kMaxZones);
}

// Something about a preset's part of the file, on standard error.
void tellAboutPreset(const QString& preset, const QString& what) {
  // The byte arrays made by toLocal8Bit() live until the end of this full expression, which keeps
  // both pointers valid during the call.
  std::fprintf(stderr, "tarvello: preset \"%s\": %s\n", preset.toLocal8Bit().constData(),
               what.toLocal8Bit().constData());
}

// Counts only the inputs beyond the main one, which has its own key in kEngineSection.
int storedInputCount(const ProfileFile& ini) {
  return std::clamp(ini.readInteger(kInputsSection, kInputCountKey, 0), 0,
                    SettingsStore::kMaxMoreInputs);
}

// Bounded above only: a negative count comes back as it is, and the loops that run up to it then
// do nothing.
int storedDelayCount(const ProfileFile& ini) {
  return std::min(ini.readInteger(kDelaysSection, kDeviceCountKey, 0),
                  SettingsStore::kMaxStoredDevices);
}

}  // namespace

// Gathers the names straight from the file, past the caches. Empty and repeated names are kept and
// nothing is trimmed, so the caller has to cope with both; inputs[0] is always the main input,
// even when its name is empty.
StoredDevices SettingsStore::storedDevices(const QString& fileName) {
  const ProfileFile ini(fileName);
  StoredDevices stored;
  stored.inputs.push_back(ini.readString(kEngineSection, kInputKey, QString()));
  for (int input = 0; input < storedInputCount(ini); ++input)
    stored.inputs.push_back(ini.readString(kInputsSection, kDeviceKey.arg(input), QString()));
  const int delays = storedDelayCount(ini);
  for (int i = 0; i < delays; ++i)
    stored.outputs.push_back(ini.readString(kDelaysSection, kDeviceKey.arg(i), QString()));
  std::vector<QString> presets = PresetList::storedNames(ini);
  // Added by hand so that the default preset's section is read whether or not the stored list
  // names it; if it does, its devices appear twice.
  presets.push_back(PresetList::kDefaultName);
  for (const QString& preset : presets) {
    if (preset.isEmpty()) continue;
    const QString section = kPresetSectionPrefix + preset;
    for (int channel = 0; channel < kMidiChannels; ++channel)
      stored.outputs.push_back(ini.readString(section, kDeviceKey.arg(channel), QString()));
    for (int zone = 0; zone < storedZoneCount(ini, section); ++zone) {
      stored.outputs.push_back(ini.readString(section, zoneKey(zone, u"Device"), {}));
    }
  }
  return stored;
}

SettingsStore::Stored SettingsStore::read(int maxDelayMs) const {
  const ProfileFile ini(fileName_);
  Stored stored;
  stored.input = ini.readString(kEngineSection, kInputKey, QString());
  for (int input = 0; input < storedInputCount(ini); ++input) {
    // Blank names are skipped, so moreInputs can be shorter than the stored count and a position
    // in it need not match the number in the file.
    const QString name = ini.readString(kInputsSection, kDeviceKey.arg(input), QString()).trimmed();
    if (!name.isEmpty()) stored.moreInputs.push_back(name);
  }
  const int delays = storedDelayCount(ini);
  for (int i = 0; i < delays; ++i) {
    // Unlike the inputs, entries with an empty name are kept here, each with its delay. The delay
    // is forced into range: with maxDelayMs at 1000, a stored 5000 becomes 1000 and -20 becomes 0.
    const int delay = ini.readInteger(kDelaysSection, kDelayKey.arg(i), 0);
    stored.delays.emplace_back(ini.readString(kDelaysSection, kDeviceKey.arg(i), {}),
                               std::clamp(delay, 0, maxDelayMs));
  }
  // Neither this value nor presetIndex is checked against a range here; the caller has to do that
  // before relying on them.
  stored.timerInterval = ini.readInteger(kEngineSection, kTimerKey, 4);
  // A channel out of range turns the feature off rather than moving to the nearest one: 17 gives
  // 0, not 16.
  const int programChange = ini.readInteger(kEngineSection, kProgramChangeKey, 0);
  stored.programChangeChannel =
      programChange >= 0 && programChange <= kMidiChannels ? programChange : 0;
  stored.presetIndex = ini.readInteger(kEngineSection, kPresetIndexKey, 0);
  return stored;
}

void SettingsStore::write(const Current& current) {
  ProfileFile ini(fileName_);
  // With no input chosen, the name already in the file stays.
  if (!current.input.isEmpty()) ini.writeString(kEngineSection, kInputKey, current.input);
  // A file that never had more inputs gets no section for them.
  const int storedInputs = storedInputCount(ini);
  if (!current.moreInputs.empty() || storedInputs > 0) {
    const auto inputs = static_cast<int>(current.moreInputs.size());
    ini.writeInteger(kInputsSection, kInputCountKey, inputs);
    for (int input = 0; input < inputs; ++input)
      ini.writeString(kInputsSection, kDeviceKey.arg(input),
                      current.moreInputs[static_cast<std::size_t>(input)]);
    // storedInputs had to be read before the new count was written, since it marks where the old
    // list ended. Going from three inputs to one writes Device0 and blanks Device1 and Device2.
    for (int stale = inputs; stale < storedInputs; ++stale)
      ini.writeString(kInputsSection, kDeviceKey.arg(stale), QString());
  }
  const auto count = static_cast<int>(current.delays.size());
  ini.writeInteger(kDelaysSection, kDeviceCountKey, count);
  for (int stored = 0; stored < count; ++stored) {
    const auto& [name, delay] = current.delays[static_cast<std::size_t>(stored)];
    ini.writeString(kDelaysSection, kDeviceKey.arg(stored), name);
    ini.writeInteger(kDelaysSection, kDelayKey.arg(stored), delay);
  }
  // Entries left behind the count by forgotten devices no longer name them.
  for (int stale = count; stale < current.listedDevices; ++stale) {
    // With count 2 and listedDevices 5, entries 2 to 4 are looked at. Those already without a name
    // are passed over, and the others lose both name and delay.
    if (ini.readString(kDelaysSection, kDeviceKey.arg(stale), QString()).isEmpty()) continue;
    ini.writeString(kDelaysSection, kDeviceKey.arg(stale), QString());
    ini.writeString(kDelaysSection, kDelayKey.arg(stale), QString());
  }
  ini.writeInteger(kEngineSection, kTimerKey, current.timerInterval);
  ini.writeInteger(kEngineSection, kProgramChangeKey, current.programChangeChannel);
  ini.writeInteger(kEngineSection, kPresetIndexKey, current.presetIndex);
  ini.commit();
}

// Returns a reference into the cache, so a change made through it is what later calls for the
// preset see, in whatever case its name is spelled. A preset without a section gets a mapping of
// empty names, cached like any other.
SettingsStore::Mapping& SettingsStore::cachedMapping(const QString& preset) {
  const QString key = preset.toCaseFolded();
  if (const auto found = presetMappings_.find(key); found != presetMappings_.end()) return *found;
  Mapping mapping;
  const ProfileFile ini(fileName_);
  for (int channel = 0; channel < kMidiChannels; ++channel) {
    mapping[static_cast<std::size_t>(channel)] =
        ini.readString(kPresetSectionPrefix + preset, kDeviceKey.arg(channel), QString());
  }
  return *presetMappings_.insert(key, mapping);
}

const SettingsStore::Mapping& SettingsStore::presetMapping(const QString& preset) {
  return cachedMapping(preset);
}

void SettingsStore::storePresetMapping(const QString& preset, const Mapping& mapping) {
  Mapping& cached = cachedMapping(preset);
  ProfileFile ini(fileName_);
  const QString section = kPresetSectionPrefix + preset;
  for (int channel = 0; channel < kMidiChannels; ++channel) {
    const QString& device = mapping[static_cast<std::size_t>(channel)];
    // An empty name leaves the channel's earlier device in place, in the cache and in the file
    // alike, so a channel cannot be cleared through this method.
    if (device.isEmpty()) continue;
    cached[static_cast<std::size_t>(channel)] = device;
    ini.writeString(section, kDeviceKey.arg(channel), device);
  }
  ini.commit();
}

const std::vector<SettingsStore::StoredZone>& SettingsStore::presetZones(const QString& preset) {
  return presetZonesFor(preset);
}

// Parses a preset's zones once and caches the result, even an empty one, so problems are reported
// and counted on the first load and not at every access. The reference points into the cache, and
// a later insertion may move what it refers to.
std::vector<SettingsStore::StoredZone>& SettingsStore::presetZonesFor(const QString& preset) {
  const QString cacheKey = preset.toCaseFolded();
  if (const auto found = presetZones_.find(cacheKey); found != presetZones_.end()) return *found;
  const ProfileFile ini(fileName_);
  const QString section = kPresetSectionPrefix + preset;
  std::vector<StoredZone> zones;
  const auto tell = [&](const QString& problem) { tellAboutPreset(preset, problem); };
  // Fetched as text, not as an integer, so that a bad count can be told from a missing one and
  // quoted in the message. A missing key means 0 and is not reported; text that does not parse
  // becomes -1 and is treated like a negative count.
  const QString countText = ini.readString(section, kZoneCountKey, QString()).trimmed();
  // Read as every integer of the file is.
  const std::optional<int> counted = countText.isEmpty() ? 0 : parseProfileInteger(countText);
  int count = counted.value_or(-1);
  if (count < 0) {
    tell(QStringLiteral("%1=%2 is not a number of zones; its zones are left out")
             .arg(kZoneCountKey, countText));
    count = 0;
  } else if (count > kMaxZones) {
    tell(QStringLiteral("%1=%2: only the first %3 zones are used")
             .arg(kZoneCountKey, countText)
             .arg(kMaxZones));
    count = kMaxZones;
  }
  for (int index = 0; index < count; ++index) {
    const auto value = [&](QStringView name) {
      return ini.readString(section, zoneKey(index, name), QString()).trimmed();
    };
    StoredZone stored{value(u"Device"), value(u"Input"), {}};
    Zone& zone = stored.zone;
    QString damaged;  // the first key that does not read
    // An empty value passes and leaves the field at Zone's default. After the first failure no
    // further key is parsed, so the report names just that one: Zone2Channel=17 is refused by the
    // limit of 16 and quoted in that form.
    const auto check = [&](QStringView name, auto read) {
      const QString text = value(name);
      if (damaged.isEmpty() && !text.isEmpty() && !read(text))
        damaged = zoneKey(index, name) + u'=' + text;
    };
    const auto number = [](const QString& text, int lowest, int highest, int& into) {
      const std::optional<int> read = parseProfileInteger(text);
      if (!read || *read < lowest || *read > highest) return false;
      into = *read;
      return true;
    };
    // The casts to eight bits rely on parseRange keeping both ends between lowest and highest. low
    // and high change only when the whole range reads.
    const auto range = [](const QString& text, int lowest, int highest, bool keys,
                          std::uint8_t& low, std::uint8_t& high) {
      const auto read = zone_text::parseRange(text, lowest, highest, keys);
      if (!read) return false;
      low = static_cast<std::uint8_t>(read->first);
      high = static_cast<std::uint8_t>(read->second);
      return true;
    };
    check(u"Channel", [&](const QString& text) { return number(text, 0, 16, zone.channel); });
    check(u"Keys", [&](const QString& text) {
      return range(text, 0, 127, true, zone.lowKey, zone.highKey);
    });
    // MIDI takes a Note On with velocity 0 as a Note Off, so velocities start at 1 while keys
    // start at 0.
    check(u"Velocity", [&](const QString& text) {
      return range(text, 1, 127, false, zone.lowVelocity, zone.highVelocity);
    });
    check(u"Transpose", [&](const QString& text) {
      return number(text, -Zone::kMaxTranspose, Zone::kMaxTranspose, zone.transpose);
    });
    check(u"OutChannel", [&](const QString& text) { return number(text, 0, 16, zone.outChannel); });
    check(u"Curve", [&](const QString& text) { return zone_text::parseCurve(text, zone); });
    // Device is the one key a zone cannot do without; an empty Input is accepted.
    if (damaged.isEmpty() && stored.device.isEmpty())
      damaged = zoneKey(index, u"Device") + QStringLiteral(" is missing");
    if (!damaged.isEmpty()) {
      tell(QStringLiteral("zone %1 is damaged (%2) and is left out").arg(index).arg(damaged));
      // Counted for storePresetZones, which reports the loss when it writes. Leaving a zone out
      // closes the gap: if Zone1 of three is damaged, Zone0 and Zone2 end up at positions 0 and 1.
      ++damagedZones_[cacheKey];
      continue;
    }
    zones.push_back(std::move(stored));
  }
  return *presetZones_.insert(cacheKey, std::move(zones));
}

void SettingsStore::storePresetZones(const QString& preset, const std::vector<StoredZone>& zones,
                                     bool write) {
  presetZones_.insert(preset.toCaseFolded(), zones);
  // Without write only the cache changes, and the count of damaged zones is kept for a later call
  // that does write.
  if (!write) return;
  // Stored as the editor shows them, the zones left out go: said, as their reading was.
  if (const int damaged = damagedZones_.take(preset.toCaseFolded()); damaged > 0) {
    tellAboutPreset(
        preset,
        QStringLiteral("its damaged zones (%1) are dropped as its zones are stored").arg(damaged));
  }
  ProfileFile ini(fileName_);
  const QString section = kPresetSectionPrefix + preset;
  // Has to be read before the new count replaces it, as the clean-up at the end needs the old
  // length.
  const int stored = storedZoneCount(ini, section);
  const auto count = static_cast<int>(zones.size());
  ini.writeInteger(section, kZoneCountKey, count);
  for (int index = 0; index < count; ++index) {
    const StoredZone& each = zones[static_cast<std::size_t>(index)];
    const Zone& zone = each.zone;
    ini.writeString(section, zoneKey(index, u"Device"), each.device);
    ini.writeString(section, zoneKey(index, u"Input"), each.input);
    ini.writeInteger(section, zoneKey(index, u"Channel"), zone.channel);
    ini.writeString(section, zoneKey(index, u"Keys"),
                    zone_text::rangeText(zone.lowKey, zone.highKey, true));
    ini.writeString(section, zoneKey(index, u"Velocity"),
                    zone_text::rangeText(zone.lowVelocity, zone.highVelocity, false));
    ini.writeInteger(section, zoneKey(index, u"Transpose"), zone.transpose);
    ini.writeInteger(section, zoneKey(index, u"OutChannel"), zone.outChannel);
    ini.writeString(section, zoneKey(index, u"Curve"), zone_text::curveText(zone));
  }
  // Going from four zones to two blanks the keys of Zone2 and Zone3. kZoneKeys must name every key
  // written above, or a new one would be left behind here and missed by carryZones.
  for (int index = count; index < stored; ++index) {
    for (const QStringView key : kZoneKeys) {
      if (!ini.readString(section, zoneKey(index, key), QString()).isEmpty())
        ini.writeString(section, zoneKey(index, key), QString());
    }
  }
  ini.commit();
}

void SettingsStore::carryZones(const QString& from, const QString& to, bool write) {
  // Names that differ only in case share one cache entry, so there is nothing to carry between
  // them.
  if (from.compare(to, Qt::CaseInsensitive) == 0) return;
  // A copy first: inserting may move the value it would copy from.
  std::vector<StoredZone> carried = presetZones(from);
  presetZones_.insert(to.toCaseFolded(), std::move(carried));
  if (!write) return;
  ProfileFile ini(fileName_);
  const QString source = kPresetSectionPrefix + from, target = kPresetSectionPrefix + to;
  // Copies the stored text without parsing it, so zones left out of the cache as damaged still
  // reach the target section. An empty source value blanks a filled target key; when both are
  // empty nothing is written.
  const auto carry = [&](const QString& key) {
    const QString value = ini.readString(source, key, QString());
    if (!value.isEmpty() || !ini.readString(target, key, QString()).isEmpty())
      ini.writeString(target, key, value);
  };
  // Taken before the count is carried over, which would hide the target's old length. With one
  // zone in the source and three in the target, the loop covers all three, and the target's Zone1
  // and Zone2 are blanked where the source has nothing.
  const int zones = std::max(storedZoneCount(ini, source), storedZoneCount(ini, target));
  carry(kZoneCountKey);
  for (int index = 0; index < zones; ++index) {
    for (const QStringView key : kZoneKeys)
      carry(zoneKey(index, key));
  }
  ini.commit();
}

// Replaces one device name by another in the channels and zones of the given presets, in the cache
// and the file together, so that neither still holds the old name for them. Names match whole,
// ignoring case.
void SettingsStore::moveDevice(const std::vector<QString>& presets, const QString& from,
                               const QString& to) {
  ProfileFile ini(fileName_);
  for (const QString& preset : presets) {
    Mapping& mapping = cachedMapping(preset);
    for (int channel = 0; channel < kMidiChannels; ++channel) {
      QString& stored = mapping[static_cast<std::size_t>(channel)];
      if (stored.compare(from, Qt::CaseInsensitive) != 0) continue;
      stored = to;
      ini.writeString(kPresetSectionPrefix + preset, kDeviceKey.arg(channel), to);
    }
    // Its zones too, so that no stored name brings the device back.
    for (StoredZone& zone : presetZonesFor(preset)) {
      if (zone.device.compare(from, Qt::CaseInsensitive) == 0) zone.device = to;
    }
    const QString section = kPresetSectionPrefix + preset;
    // The file is searched separately because its numbering can differ from the cache's: damaged
    // zones are missing there, yet their Device keys are renamed here too. Trimming matches how
    // the cached names were read.
    for (int index = 0; index < storedZoneCount(ini, section); ++index) {
      const QString key = zoneKey(index, u"Device");
      if (ini.readString(section, key, QString()).trimmed().compare(from, Qt::CaseInsensitive) == 0)
        ini.writeString(section, key, to);
    }
  }
  ini.commit();
}

}  // namespace tarvello
