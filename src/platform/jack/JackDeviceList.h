#pragma once

#include <QTimer>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/MidiService.h"

namespace tarvello {

class JackClient;

// The devices a JACK service lists: the other clients' MIDI outputs as its inputs and their
// MIDI inputs as its outputs, by whole name, with each one's arrival and last open failure.
// Also the watch on the list, and the look once a second while no server answers. Runs on the
// owner's thread.
class JackDeviceList {
 public:
  struct ListedPort {
    std::string name;  // the whole name, client:port
    std::uint64_t arrival = 0;
  };

  // look is what the timer runs.
  explicit JackDeviceList(std::function<void()> look);

  int count(bool input) const;
  MidiResult caps(bool input, int id, MidiDeviceCaps& caps) const;
  // The port listed under id; null for an id that names none.
  const ListedPort* port(bool input, int id) const;
  std::uint64_t arrival(bool input, int id) const;
  std::string openFailure(bool input, int id) const;
  // Notes why an open of the device failed (empty when it did not), and passes its result on.
  MidiResult openFailed(bool input, int id, MidiResult result, std::string reason);

  // Lists the ports again; true when one appeared, vanished or came back.
  bool list(JackClient& jack);
  // After the server's shutdown: every device absent.
  void allAbsent();

  // changed is called after the list changed; an empty function ends the watch and the look.
  // While the server is away the look starts.
  void watch(std::function<void()> changed, bool serverAway);
  void tellChanged();
  // Starts the look, where the list is watched and it is not running yet.
  void lookForServer();
  void stopLooking();

 private:
  std::vector<ListedPort> inputs_;
  std::vector<ListedPort> outputs_;
  std::vector<std::string> inputFailures_;
  std::vector<std::string> outputFailures_;
  std::uint64_t arrivals_ = 0;
  std::function<void()> changed_;
  QTimer lookTimer_;  // looks for a server while there is none
};

}  // namespace tarvello
