#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "midi/MidiPort.h"

namespace tarvello {

// Receives short messages and system-exclusive data from one input device. What the device
// delivers comes on the MIDI service's input thread, never through the window thread; the
// state steps come on the thread that opens and closes the port.
class MidiInput : public MidiPort, public MidiInputReceiver {
 public:
  static constexpr std::uint32_t kReceiveBufferSize = 4096;

  explicit MidiInput(MidiService& service, const DeviceCatalogue* catalogue = nullptr);
  ~MidiInput() override;

  void close() override;
  const SysExBuffer& receiveBuffer() const { return receiveBuffer_; }

  // The service's deliveries, on its input thread. Those of an earlier open are dropped; the
  // receive buffer is queued again after every long delivery, also when none came back.
  void shortData(MidiHandle handle, std::uint32_t message) override;
  void longData(MidiHandle handle, SysExBuffer* buffer) override;

  //! One received short message, packed with the status in bits 0-7. Input thread.
  Notifier<MidiInput*, std::uint32_t> onShortData;
  //! One filled receive buffer of system-exclusive data (at most 4096 bytes; a longer
  //! message comes in several). The bytes are valid during the call only. Input thread.
  Notifier<MidiInput*, std::span<const std::uint8_t>> onLongData;

 protected:
  // An input's data does not come as events.
  void handleEvent(QEvent& event) override;
  bool openDevice() override;

 private:
  SysExBuffer receiveBuffer_{};
  std::unique_ptr<std::uint8_t[]> receiveBytes_;
};

}  // namespace tarvello
