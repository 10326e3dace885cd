/*
 * Keeps one table of MIDI ports for each direction, where a port's position is the device id
 * callers use. Listing asks the JACK client for the ports now present, leaves out those of router
 * instances, and renews each entry's arrival number: 0 while absent, a fresh one at each
 * appearance. Entries are never removed, so an id keeps naming the same port, and open failures
 * sit in parallel tables under the same ids.
 */
#include "platform/jack/JackDeviceList.h"

#include <jack/jack.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "platform/jack/JackClient.h"

namespace tarvello {

namespace {

constexpr std::chrono::milliseconds kLookInterval{1000};

}  // namespace

JackDeviceList::JackDeviceList(std::function<void()> look) {
  lookTimer_.setInterval(kLookInterval);
  // The timer is also the context object, so the look runs on the timer's thread and the
  // connection ends with it.
  QObject::connect(&lookTimer_, &QTimer::timeout, &lookTimer_, std::move(look));
}

int JackDeviceList::count(bool input) const {
  return static_cast<int>((input ? inputs_ : outputs_).size());
}

MidiResult JackDeviceList::caps(bool input, int id, MidiDeviceCaps& caps) const {
  const ListedPort* listed = port(input, id);
  if (listed == nullptr) return MidiResult::BadDeviceId;
  caps = {listed->name, 0x0100};
  return MidiResult::Ok;
}

// The pointer goes into the vector, so the next list that adds a port may invalidate it. An absent
// port is still returned, with arrival 0.
const JackDeviceList::ListedPort* JackDeviceList::port(bool input, int id) const {
  const auto& listed = input ? inputs_ : outputs_;
  if (id < 0 || static_cast<std::size_t>(id) >= listed.size()) return nullptr;
  return &listed[static_cast<std::size_t>(id)];
}

std::uint64_t JackDeviceList::arrival(bool input, int id) const {
  const ListedPort* listed = port(input, id);
  return listed == nullptr ? 0 : listed->arrival;
}

MidiResult JackDeviceList::openFailed(bool input, int id, MidiResult result, std::string reason) {
  auto& failures = input ? inputFailures_ : outputFailures_;
  // An id out of range has no place for a reason: the reason is dropped and the result still goes
  // back.
  if (id >= 0 && static_cast<std::size_t>(id) < failures.size())
    failures[static_cast<std::size_t>(id)] = std::move(reason);
  return result;
}

std::string JackDeviceList::openFailure(bool input, int id) const {
  const auto& failures = input ? inputFailures_ : outputFailures_;
  if (id < 0 || static_cast<std::size_t>(id) >= failures.size()) return {};
  return failures[static_cast<std::size_t>(id)];
}

bool JackDeviceList::list(JackClient& jack) {
  bool changed = false;
  // Taken once for both directions, since a second call would return only the ports registered
  // after the first.
  const std::vector<std::string> registered = jack.takeRegistered();
  auto update = [&](std::vector<ListedPort>& listed, std::vector<std::string>& failures,
                    unsigned long flags) {
    std::vector<std::string> present = jack.ports(flags);
    // The ports of every instance of ours, this one's included: one router feeding another
    // would double or loop what is played. Known by their client, never by a client name alone:
    // a copy runs under another name, and PipeWire gives a second client of a name that name too.
    std::map<std::string, bool> routers;
    std::erase_if(present, [&jack, &routers](const std::string& name) {
      const jack_port_t* port = jack_port_by_name(jack.handle(), name.c_str());
      if (port == nullptr || jack_port_is_mine(jack.handle(), port) != 0) return true;
      const std::string client = name.substr(0, name.find(':'));
      const auto known = routers.find(client);
      if (known != routers.end()) return known->second;
      return routers[client] = jack.isRouter(client);
    });
    for (ListedPort& port : listed) {
      const bool there = std::find(present.begin(), present.end(), port.name) != present.end();
      // A port that went and came back between two looks seems never to have left; only its new
      // registration shows it. With arrival 3 and arrivals_ at 7 it becomes 8, so holders of 3 can
      // tell that it is a new port.
      const bool cameBack =
          there && port.arrival != 0 &&
          std::find(registered.begin(), registered.end(), port.name) != registered.end();
      if (there == (port.arrival != 0) && !cameBack) continue;
      port.arrival = there ? ++arrivals_ : 0;
      changed = true;
    }
    for (const std::string& name : present) {
      const bool known = std::any_of(listed.begin(), listed.end(),
                                     [&name](const ListedPort& port) { return port.name == name; });
      if (known) continue;
      listed.push_back({name, ++arrivals_});
      // Grows in step with listed, so that one id indexes both.
      failures.emplace_back();
      changed = true;
    }
  };
  // A port that is an output to JACK is a source of messages, so it is an input device here, and
  // the other way round.
  update(inputs_, inputFailures_, JackPortIsOutput);
  update(outputs_, outputFailures_, JackPortIsInput);
  return changed;
}

// arrivals_ is kept, so ports found on the next server get numbers not used before.
void JackDeviceList::allAbsent() {
  for (ListedPort& port : inputs_)
    port.arrival = 0;
  for (ListedPort& port : outputs_)
    port.arrival = 0;
}

void JackDeviceList::watch(std::function<void()> changed, bool serverAway) {
  changed_ = std::move(changed);
  if (!changed_) {
    lookTimer_.stop();
    return;
  }
  if (serverAway) lookTimer_.start();
}

void JackDeviceList::tellChanged() {
  if (changed_) changed_();
}

void JackDeviceList::lookForServer() {
  // Starting a running QTimer begins its interval anew, so repeated calls could put the look off
  // again and again.
  if (changed_ && !lookTimer_.isActive()) lookTimer_.start();
}

void JackDeviceList::stopLooking() {
  lookTimer_.stop();
}

}  // namespace tarvello
