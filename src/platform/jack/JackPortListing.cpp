#include "platform/jack/JackPortListing.h"

#include <jack/jack.h>

#include <map>
#include <string>
#include <vector>

#include "platform/jack/JackClient.h"

namespace tarvello {

bool listJackPorts(JackClient& jack, DeviceList& devices) {
  const std::vector<std::string> registered = jack.takeRegistered();
  const auto capsOf = [](const std::string& name) { return MidiDeviceCaps{name, 0x0100}; };
  auto update = [&](bool input, unsigned long flags) {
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
    return devices.update(input, present, capsOf, registered);
  };
  const bool inputs = update(true, JackPortIsOutput);
  const bool outputs = update(false, JackPortIsInput);
  return inputs || outputs;
}

}  // namespace tarvello
