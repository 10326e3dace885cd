#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "MidiService.h"
#include "NameList.h"
#include "Notify.h"
#include "RealTimeThread.h"

class QEvent;
class QObject;

namespace tarvello {

// Devices the settings name, by display name; those that are absent keep a place in the
// catalogue.
struct TStoredDevices {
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
class TDeviceCatalogue {
 public:
  explicit TDeviceCatalogue(MidiService& service, const TStoredDevices& stored = {});

  // The ids whose device appeared, vanished or came back since the last look.
  struct Changes {
    std::vector<int> inputs;
    std::vector<int> outputs;
    bool Any() const { return !inputs.empty() || !outputs.empty(); }
  };
  // Reads the service's lists again.
  Changes Refresh();

  bool MidiInMissing(int id) const { return missing(inputs_, id); }
  bool MidiOutMissing(int id) const { return missing(outputs_, id); }
  // The service's id of a device, kNoDevice while it is missing; the mapper is passed on.
  int ServiceId(bool input, int id) const;

  TNameList MidiInDeviceNames;
  TNameList MidiOutDeviceNames;
  int MidiInDeviceCount = 0;   // present and missing
  int MidiOutDeviceCount = 0;  // present and missing

 private:
  struct Entry {
    int serviceId = kNoDevice;
    std::uint64_t arrival = 0;  // the service's; 0 while missing
  };

  static bool missing(const std::vector<Entry>& entries, int id) {
    return id >= 0 && (id >= static_cast<int>(entries.size()) ||
                       entries[static_cast<std::size_t>(id)].arrival == 0);
  }
  void refresh(bool input, TNameList& names, std::vector<Entry>& entries,
               std::vector<int>& changed);

  MidiService& service_;
  std::vector<Entry> inputs_;
  std::vector<Entry> outputs_;
};

// "name (major.minor)", the name under which devices are shown and stored.
QString DeviceDisplayName(const MidiDeviceCaps& caps);

// msMissing is never a port's state: the lamps show it for a device that is absent.
enum TMidiIOState : std::uint8_t {
  msClosed = 0,
  msOpening = 1,
  msOpened = 2,
  msClosing = 3,
  msMissing = 4
};

// What inputs and outputs share: the device, the state with its notification, and the
// port's receiver, to which the MIDI service posts the device's notifications. They are
// handled on the thread that created the port, one at a time, between its other events.
class TMidiIOBase {
 public:
  TMidiIOBase(const TMidiIOBase&) = delete;
  TMidiIOBase& operator=(const TMidiIOBase&) = delete;
  virtual ~TMidiIOBase();

  int DeviceID() const { return deviceId_; }
  TMidiIOState State() const { return state_; }
  MidiHandle Handle() const { return handle_; }
  // Why the last open failed, in the MIDI service's words; empty after one that succeeded.
  const QString& Failure() const { return failure_; }
  // How many messages the port has passed (received, or sent), counting on; any thread.
  std::uint32_t Traffic() const { return traffic_.load(std::memory_order_relaxed); }
  QObject* WindowHandle() const { return window_.get(); }

  // Opens device id (a negative id asks for the MIDI mapper), closing the open one first.
  // True when the device is open and, for an input, receiving.
  virtual bool Open(int id);
  virtual void Close() = 0;

  //! Fires on every state step, also when the state does not change, on the thread that
  //! opens, closes or destroys the port. DeviceID names the device concerned throughout.
  TNotify<TMidiIOBase*, TMidiIOState> OnStateChange;

 protected:
  // With a catalogue, device ids are the catalogue's; without, the service's.
  TMidiIOBase(MidiService& service, bool input, const TDeviceCatalogue* catalogue);

  // The service's id of the device, kNoDevice while it is missing.
  int ServiceDeviceID() const;

  virtual void SetState(TMidiIOState newState);
  // One notification of the device, on the port's thread.
  virtual void WndProc(QEvent& event) = 0;
  virtual bool OpenDevice() = 0;
  // One message passed: the MIDI path only counts, the windows look.
  void CountTraffic() { traffic_.fetch_add(1, std::memory_order_relaxed); }

  MidiService& service_;
  std::atomic<int> deviceId_{kNoDevice};
  std::atomic<TMidiIOState> state_{msClosed};
  std::atomic<MidiHandle> handle_{0};
  std::atomic<std::uint32_t> traffic_{0};
  const bool input_;
  const TDeviceCatalogue* const catalogue_;
  QString failure_;  // the thread that opens and closes

 private:
  std::unique_ptr<QObject> window_;
};

// Receives short messages and system-exclusive data from one input device. What the device
// delivers comes on the MIDI service's input thread, never through the window thread; the
// state steps come on the thread that opens and closes the port.
class TMidiInput : public TMidiIOBase, public MidiInputReceiver {
 public:
  static constexpr std::uint32_t kReceiveBufferSize = 4096;

  explicit TMidiInput(MidiService& service, const TDeviceCatalogue* catalogue = nullptr);
  ~TMidiInput() override;

  void Close() override;
  const MidiHeader& ReceiveHeader() const { return receiveHeader_; }

  // The service's deliveries, on its input thread. Those of an earlier open are dropped; the
  // receive buffer is queued again after every long delivery, with or without a header.
  void ShortData(MidiHandle handle, std::uint32_t message) override;
  void LongData(MidiHandle handle, MidiHeader* header) override;

  //! One received short message, packed with the status in bits 0-7. Input thread.
  TNotify<TMidiInput*, std::uint32_t> OnShortData;
  //! One filled receive buffer of system-exclusive data (at most 4096 bytes; a longer
  //! message comes in several). The bytes are valid during the call only. Input thread.
  TNotify<TMidiInput*, const std::uint8_t*, std::uint32_t> OnLongData;

 protected:
  // An input's data does not come as events.
  void WndProc(QEvent& event) override;
  bool OpenDevice() override;

 private:
  MidiHeader receiveHeader_{};
  std::unique_ptr<std::uint8_t[]> receiveBuffer_;
};

// Sends short messages and system-exclusive data to one output device, keeping each long
// send's copy until the device is done with it.
//
// SendShort and SendLong may run on other threads (the timer's, the input's) than the
// notifications, Open and Close (the UI thread). sendMutex_ keeps a send and the handle it
// uses together; it is never held while the device opens or closes, so a port that is slow
// to open or close holds back no send to another port.
class TMidiOutput : public TMidiIOBase {
 public:
  explicit TMidiOutput(MidiService& service, const TDeviceCatalogue* catalogue = nullptr);
  ~TMidiOutput() override;

  void Close() override;
  // True when the device took the message; false unless the port is open.
  bool SendShort(std::uint32_t message);
  // True when the device took a copy of the bytes; the caller keeps its own data.
  bool SendLong(const std::uint8_t* data, std::uint32_t length);

  // The long sends under way, oldest first.
  std::vector<const MidiHeader*> PendingHeaders() const;

  //! The device finished one long send. The header and its data are valid during the call
  //! and released right after it. UI thread.
  TNotify<TMidiOutput*, const MidiHeader*> OnDone;

 protected:
  void WndProc(QEvent& event) override;
  bool OpenDevice() override;
  virtual void DoDone(const MidiHeader* header);

 private:
  struct LongSend {
    MidiHeader header{};
    std::unique_ptr<std::uint8_t[]> data;
  };

  mutable RealTimeMutex sendMutex_;  // guards pendingHeaders_ and a send's use of handle_
  std::deque<std::unique_ptr<LongSend>> pendingHeaders_;
};

}  // namespace tarvello
