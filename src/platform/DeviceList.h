#pragma once

#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/MidiService.h"

namespace tarvello {

// The devices a MIDI service lists, inputs and outputs, by whole name: a device keeps its id
// (its place in the list) for the whole run, absent while it has gone (arrival 0) and present
// again, under a new arrival, when it comes back. Each keeps why its last open failed. Also the
// watch on the lists, and the look that runs once a second while the service needs one (the
// ALSA sequencer gives no notice of ports; a JACK server that has gone is looked for). Runs on
// the owner's thread.
class DeviceList {
 public:
  struct Device {
    std::string name;  // the whole name, as the system gives it
    MidiDeviceCaps caps;
    std::uint64_t arrival = 0;  // 0 while absent
    std::string failure;        // why the last open failed; empty when it did not
  };

  // look is what the timer runs.
  explicit DeviceList(std::function<void()> look);

  int count(bool input) const;
  MidiResult caps(bool input, int id, MidiDeviceCaps& caps) const;
  // The device listed under id; null for an id that names none.
  const Device* device(bool input, int id) const;
  // The id an open asks for (kDefaultDevice is the first), or -1 where it names no device present.
  int resolve(bool input, int id) const;
  std::uint64_t arrival(bool input, int id) const;
  std::string openFailure(bool input, int id) const;
  // Notes why an open of the device failed (empty when it did not), and passes its result on.
  MidiResult openFailed(bool input, int id, MidiResult result, std::string reason);

  // Takes in the devices present now, by whole name, naming a new one's caps with capsOf;
  // those in cameBack went and came back since the last update. True when one appeared,
  // vanished or came back.
  bool update(bool input, const std::vector<std::string>& present,
              const std::function<MidiDeviceCaps(const std::string&)>& capsOf,
              const std::vector<std::string>& cameBack = {});
  // The system has gone: every device absent.
  void allAbsent();

  // changed is called after the lists changed; an empty function ends the watch and the look.
  void watch(std::function<void()> changed);
  bool watched() const { return static_cast<bool>(changed_); }
  void tellChanged();
  // The look runs once a second while watched, from now on, until stopLooking.
  void startLooking();
  void stopLooking();

 private:
  std::vector<Device>& devices(bool input) { return input ? inputs_ : outputs_; }
  const std::vector<Device>& devices(bool input) const { return input ? inputs_ : outputs_; }

  std::vector<Device> inputs_;
  std::vector<Device> outputs_;
  std::map<std::pair<bool, int>, std::string> unlistedFailures_;  // opens of ids that name none
  std::uint64_t arrivals_ = 0;
  std::function<void()> changed_;
  QTimer lookTimer_;
};

}  // namespace tarvello
