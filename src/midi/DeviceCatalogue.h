#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "platform/MidiService.h"
#include "platform/NameList.h"

namespace tarvello {

// Devices the settings name, by display name; those that are absent keep a place in the
// catalogue.
struct StoredDevices {
  std::vector<QString> inputs;
  std::vector<QString> outputs;
};

inline constexpr int kNoDevice = -2;

// The MIDI devices as the program shows and stores them; a list position is the device id,
// which keeps its meaning for the whole run. First come the devices present at start in the
// service's order, then the stored devices that are absent, each once, so that a synth
// switched off keeps its channels, input choice and delay; devices that appear later are
// appended, or take the place of a missing device of the same name. A device whose
// capabilities cannot be read has an empty name. UI thread only.
class DeviceCatalogue {
 public:
  explicit DeviceCatalogue(MidiService& service, const StoredDevices& stored = {});

  // The ids whose device appeared, vanished or came back since the last look.
  struct Changes {
    std::vector<int> inputs;
    std::vector<int> outputs;
    bool any() const { return !inputs.empty() || !outputs.empty(); }
  };
  // Reads the service's lists again.
  Changes refresh();

  bool inputMissing(int id) const { return missing(inputs_, id); }
  bool outputMissing(int id) const { return missing(outputs_, id); }
  // The service's id of a device, kNoDevice while it is missing; kDefaultDevice is passed on.
  int serviceId(bool input, int id) const;

  NameList inputNames;
  NameList outputNames;
  int inputCount = 0;   // present and missing
  int outputCount = 0;  // present and missing

 private:
  struct Entry {
    int serviceId = kNoDevice;
    std::uint64_t arrival = 0;  // the service's; 0 while missing
  };

  static bool missing(const std::vector<Entry>& entries, int id) {
    return id >= 0 && (id >= static_cast<int>(entries.size()) ||
                       entries[static_cast<std::size_t>(id)].arrival == 0);
  }
  void refreshList(bool input, NameList& names, std::vector<Entry>& entries,
                   std::vector<int>& changed);

  MidiService& service_;
  std::vector<Entry> inputs_;
  std::vector<Entry> outputs_;
};

// "name (major.minor)", the name under which devices are shown and stored.
QString deviceDisplayName(const MidiDeviceCaps& caps);

}  // namespace tarvello
