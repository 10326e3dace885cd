#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "midi/MidiPort.h"
#include "platform/RealTimeThread.h"

namespace tarvello {

// Sends short messages and system-exclusive data to one output device, keeping each long
// send's copy until the device is done with it.
//
// sendShort and sendLong may run on other threads (the timer's, the input's) than the
// notifications, Open and close (the UI thread). sendMutex_ keeps a send and the handle it
// uses together; it is never held while the device opens or closes, so a port that is slow
// to open or close holds back no send to another port.
class MidiOutput : public MidiPort {
 public:
  explicit MidiOutput(MidiService& service, const DeviceCatalogue* catalogue = nullptr);
  ~MidiOutput() override;

  void close() override;
  // True when the device took the message; false unless the port is open.
  bool sendShort(std::uint32_t message);
  // True when the device took a copy of the bytes; the caller keeps its own data.
  bool sendLong(std::span<const std::uint8_t> bytes);

  // The long sends under way, oldest first.
  std::vector<const SysExBuffer*> pendingSends() const;

  //! The device finished one long send. The buffer and its data are valid during the call
  //! and released right after it. UI thread.
  Notifier<MidiOutput*, const SysExBuffer*> onDone;

 protected:
  void handleEvent(QEvent& event) override;
  bool openDevice() override;
  virtual void doDone(const SysExBuffer* buffer);

 private:
  struct LongSend {
    SysExBuffer buffer{};
    std::unique_ptr<std::uint8_t[]> data;
  };

  mutable RealTimeMutex sendMutex_;  // guards pendingSends_ and a send's use of handle_
  std::deque<std::unique_ptr<LongSend>> pendingSends_;
};

}  // namespace tarvello
