/*
 * Gives each MIDI device an id that stays put while the service's own ids come and go. Names and
 * entries are parallel lists indexed by that id: the name tells which device it is, the entry
 * which service id and arrival it had at the last look. A refresh first maps service devices that
 * no entry holds, then compares arrivals to report what changed.
 */
#include "midi/DeviceCatalogue.h"

#include <algorithm>

namespace tarvello {
namespace {

void addMissing(const std::vector<QString>& stored, NameList& names) {
  for (const QString& name : stored) {
    if (!name.isEmpty() && names.indexOf(name) < 0) names.add(name);
  }
}

}  // namespace

QString deviceDisplayName(const MidiDeviceCaps& caps) {
  // The name ends at the first NUL; the version's high byte is the major part, so 0x0103 shows as
  // 1.3.
  const std::string name = caps.productName.substr(0, caps.productName.find('\0'));
  return QStringLiteral("%1 (%2.%3)")
      .arg(QString::fromStdString(name))
      .arg(caps.driverVersion >> 8)
      .arg(caps.driverVersion & 0xFF);
}

DeviceCatalogue::DeviceCatalogue(MidiService& service, const StoredDevices& stored)
    : service_(service) {
  // Comes first so that present devices take the lowest ids and addMissing can tell which stored
  // names are absent.
  refresh();
  addMissing(stored.inputs, inputNames);
  addMissing(stored.outputs, outputNames);
  // The names just added get default entries, whose arrival of 0 marks them missing.
  inputs_.resize(static_cast<std::size_t>(inputNames.count()));
  outputs_.resize(static_cast<std::size_t>(outputNames.count()));
  inputCount = inputNames.count();
  outputCount = outputNames.count();
}

DeviceCatalogue::Changes DeviceCatalogue::refresh() {
  Changes changes;
  refreshList(true, inputNames, inputs_, changes.inputs);
  refreshList(false, outputNames, outputs_, changes.outputs);
  inputCount = inputNames.count();
  outputCount = outputNames.count();
  return changes;
}

void DeviceCatalogue::refreshList(bool input, NameList& names, std::vector<Entry>& entries,
                                  std::vector<int>& changed) {
  const int count = input ? service_.inputDeviceCount() : service_.outputDeviceCount();
  std::vector<bool> known(static_cast<std::size_t>(std::max(count, 0)), false);
  for (const Entry& entry : entries) {
    if (entry.serviceId >= 0 && entry.serviceId < count)
      known[static_cast<std::size_t>(entry.serviceId)] = true;
  }
  for (int serviceId = 0; serviceId < count; ++serviceId) {
    // A service id already mapped is left alone even if its device went and came back; the arrival
    // check at the end notices that.
    if (known[static_cast<std::size_t>(serviceId)] ||
        service_.deviceArrival(input, serviceId) == 0) {
      continue;
    }
    MidiDeviceCaps caps;
    const MidiResult read =
        input ? service_.inputCaps(serviceId, caps) : service_.outputCaps(serviceId, caps);
    const QString name = read == MidiResult::Ok ? deviceDisplayName(caps) : QString();
    // A device plugged in again may come back under a new address, and so as a new device of
    // the service: it takes the place of the missing one of its name.
    auto absentNow = [&](int candidate) {
      if (candidate >= static_cast<int>(entries.size())) return true;
      const int mapped = entries[static_cast<std::size_t>(candidate)].serviceId;
      // The service is asked because entry.arrival is still that of the last look. A connected
      // device keeps its id when a second one of the same name appears.
      return mapped < 0 || service_.deviceArrival(input, mapped) == 0;
    };
    int id = -1;
    for (int candidate = 0; !name.isEmpty() && candidate < names.count(); ++candidate) {
      if (absentNow(candidate) && names[candidate].compare(name, Qt::CaseInsensitive) == 0) {
        id = candidate;
        break;
      }
    }
    if (id < 0) {
      id = names.count();
      names.add(name);
    }
    if (entries.size() <= static_cast<std::size_t>(id))
      entries.resize(static_cast<std::size_t>(id) + 1);
    entries[static_cast<std::size_t>(id)].serviceId = serviceId;
  }
  for (std::size_t id = 0; id < entries.size(); ++id) {
    Entry& entry = entries[id];
    const std::uint64_t arrival =
        entry.serviceId >= 0 ? service_.deviceArrival(input, entry.serviceId) : 0;
    // A stored 5 against 0 now means the device vanished, against 7 that it came back between two
    // looks; both are reported.
    if (arrival == entry.arrival) continue;
    entry.arrival = arrival;
    changed.push_back(static_cast<int>(id));
  }
}

int DeviceCatalogue::serviceId(bool input, int id) const {
  if (id < 0) return id;
  const std::vector<Entry>& entries = input ? inputs_ : outputs_;
  // An entry keeps its old service id after its device has gone, so the arrival decides.
  if (missing(entries, id)) return kNoDevice;
  return entries[static_cast<std::size_t>(id)].serviceId;
}

}  // namespace tarvello
