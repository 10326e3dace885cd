#pragma once

#include "platform/DeviceList.h"

namespace tarvello {

class JackClient;

// Lists the other clients' MIDI ports as devices: their outputs as inputs, their inputs as
// outputs, by whole name (client:port), leaving out every port of a router of ours. True when
// a device appeared, vanished or came back.
bool listJackPorts(JackClient& jack, DeviceList& devices);

}  // namespace tarvello
