#pragma once

#include <QEvent>
#include <cstdint>

#include "platform/MidiService.h"

namespace tarvello {

// The three notifications of an open device, posted to its receiver.
class MidiEvent : public QEvent {
 public:
  static QEvent::Type shortDataType();
  static QEvent::Type longDataType();
  static QEvent::Type doneType();

  MidiHandle handle() const { return handle_; }

 protected:
  MidiEvent(QEvent::Type type, MidiHandle handle) : QEvent(type), handle_(handle) {}

 private:
  MidiHandle handle_;
};

class ShortDataEvent : public MidiEvent {
 public:
  ShortDataEvent(MidiHandle handle, std::uint32_t message)
      : MidiEvent(shortDataType(), handle), message_(message) {}
  std::uint32_t message() const { return message_; }

 private:
  std::uint32_t message_;
};

// A returned receive buffer (long data) or a finished long send (done).
class BufferEvent : public MidiEvent {
 public:
  BufferEvent(QEvent::Type type, MidiHandle handle, SysExBuffer* buffer)
      : MidiEvent(type, handle), buffer_(buffer) {}
  SysExBuffer* buffer() const { return buffer_; }

 private:
  SysExBuffer* buffer_;
};

}  // namespace tarvello
