#pragma once

#include <QString>
#include <atomic>
#include <cstdint>

#include "midi/DeviceCatalogue.h"
#include "platform/MidiService.h"
#include "platform/Notifier.h"

namespace tarvello {

// Missing and Unlinked are never a port's state: the lamps show Missing for a device that is
// absent, and Unlinked for an open port whose link to its device is missing (see linked).
enum class MidiPortState : std::uint8_t { Closed, Opening, Opened, Closing, Missing, Unlinked };

// What inputs and outputs share: the device, its handle while open, and the state with its
// notification. Opened, closed and destroyed on one thread (the window thread).
class MidiPort {
 public:
  MidiPort(const MidiPort&) = delete;
  MidiPort& operator=(const MidiPort&) = delete;
  virtual ~MidiPort();

  int deviceId() const { return deviceId_; }
  MidiPortState state() const { return state_; }
  MidiHandle handle() const { return handle_; }
  // Why the last open failed, in the MIDI service's words; empty after one that succeeded.
  const QString& failure() const { return failure_; }
  // Whether the open port reaches its device: false where the MIDI system links ports (JACK)
  // and this one's link is missing, with why in why (empty where the system did not say).
  // True while the port is not open.
  bool linked(QString* why = nullptr) const;

  // Opens device id (a negative id asks for the default device), closing the open one first.
  // True when the device is open and, for an input, receiving.
  virtual bool open(int id);
  virtual void close() = 0;

  //! Fires on every state step, also when the state does not change, on the thread that
  //! opens, closes or destroys the port. deviceId names the device concerned throughout.
  Notifier<MidiPort*, MidiPortState> onStateChange;

 protected:
  // With a catalogue, device ids are the catalogue's; without, the service's.
  MidiPort(MidiService& service, bool input, const DeviceCatalogue* catalogue);

  // The service's id of the device, kNoDevice while it is missing.
  int serviceDeviceId() const;

  virtual void setState(MidiPortState newState);
  virtual bool openDevice() = 0;

  MidiService& service_;
  std::atomic<int> deviceId_{kNoDevice};
  std::atomic<MidiPortState> state_{MidiPortState::Closed};
  std::atomic<MidiHandle> handle_{0};
  const bool input_;
  const DeviceCatalogue* const catalogue_;
  QString failure_;  // the thread that opens and closes
};

}  // namespace tarvello
