#pragma once

#include <QObject>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/CycleRouting.h"
#include "platform/DeviceList.h"
#include "platform/MidiService.h"
#include "platform/jack/JackSoundInput.h"

namespace tarvello {

class JackClient;

// The MIDI ports of a JACK server (JACK 2, or PipeWire's JACK) through one client of our own:
// one input port, and an output port per output device open. Routing runs inside the server's
// cycle: the service calls its CycleRouter (routeInCycle) from the process callback with what
// reached the input port, and writes what the router sends at the frames it chooses; without a
// router nothing is routed.
//
// Devices are the other clients' MIDI ports, listed under their whole names; a device id keeps
// meaning the port first listed under it. Opening a device connects our port with it and waits
// a moment for the connection to show (PipeWire makes links asynchronously); one that has not
// shown by then is still waited for, and is known to the router as Waiting until it does.
// A link removed by someone else (a patchbay) is followed the same way and never made again
// here: the user may have meant it, and an open makes it again (see linked).
// Ports and connections are followed through the server's callbacks; a server that stops (its
// shutdown callback, never a resting clock) leaves every device absent, and is looked for
// again once a second. The service never starts a server.
//
// The process thread takes no lock and allocates nothing; everything else runs on the thread
// that made the service (the window thread), which the server's notification thread reaches
// only through queued calls.
//
// Its audio input ("latency measure in") hears synths for the latency measurement; a probe
// given to it runs in each cycle before the router (see SoundInput).
//
// The service owns and wires its parts: the client of the server run now (JackClient), the
// device list (DeviceList, filled by listJackPorts) and the sound input (JackSoundInput).
class JackMidiService : public MidiService {
 public:
  // True when a JACK server answers; never starts one.
  static bool serverAnswers();

  explicit JackMidiService(std::string clientName);
  ~JackMidiService() override;
  JackMidiService(const JackMidiService&) = delete;
  JackMidiService& operator=(const JackMidiService&) = delete;

  // Our client's name on the server (JACK may have added a number); empty while there is none.
  std::string clientName() const;

  int inputDeviceCount() override;
  int outputDeviceCount() override;
  MidiResult inputCaps(int id, MidiDeviceCaps& caps) override;
  MidiResult outputCaps(int id, MidiDeviceCaps& caps) override;

  MidiResult openInput(MidiHandle& handle, int id, std::uint8_t slot) override;
  MidiResult startInput(MidiHandle handle) override;
  MidiResult stopInput(MidiHandle handle) override;
  MidiResult closeInput(MidiHandle handle) override;

  MidiResult openOutput(MidiHandle& handle, int id) override;
  MidiResult closeOutput(MidiHandle handle) override;

  std::string openFailure(bool input, int id) override;
  std::uint64_t deviceArrival(bool input, int id) override;
  void watchDevices(std::function<void()> changed) override;
  bool linked(MidiHandle handle, std::string& why) override;
  void watchLinks(std::function<void()> changed) override;

  void routeInCycle(CycleRouter* router) override;
  void reportOutputDelay(MidiHandle handle, std::uint32_t milliseconds) override;
  SoundInput* soundInput() override;

 private:
  // Connects to a server that answers; true when one did.
  bool connect();
  // After the server's shutdown: every device absent, every open port dead.
  void serverGone();
  void look();
  // Says on standard error that no server answers, and that one is looked for.
  static void tellAbsent();

  const std::string clientName_;
  std::unique_ptr<JackClient> client_;
  // Where the frames of a client whose server went away ended: the next one goes on from there.
  std::uint64_t carriedFrame_ = 0;
  // The last client whose server went away, left behind (libjack may still call it).
  const JackClient* goneClient_ = nullptr;
  std::atomic<CycleRouter*> router_{nullptr};
  DeviceList devices_;
  JackSoundInput sound_;
  // The open inputs, by the router's input (the slot they were opened for).
  struct OpenInput {
    MidiHandle handle = 0;
    std::string source;  // the device it is connected to
    bool linked = false;
    std::string linkFault;  // why its link is missing, where JACK said
  };
  // The slot of an open input's handle, or kInputSlots.
  std::size_t inputSlot(MidiHandle handle) const;

  std::array<OpenInput, kInputSlots> inputs_;
  std::function<void()> linksChanged_;
  std::unique_ptr<QObject> context_;
};

}  // namespace tarvello
