#pragma once

#include <QEvent>
#include <cstdint>

#include "MidiService.h"

namespace tarvello {

// The three notifications of an open device, posted to its receiver.
class MidiEvent : public QEvent {
 public:
  static QEvent::Type ShortDataType();
  static QEvent::Type LongDataType();
  static QEvent::Type DoneType();

  MidiHandle handle() const { return handle_; }

 protected:
  MidiEvent(QEvent::Type type, MidiHandle handle) : QEvent(type), handle_(handle) {}

 private:
  MidiHandle handle_;
};

class ShortDataEvent : public MidiEvent {
 public:
  ShortDataEvent(MidiHandle handle, std::uint32_t message)
      : MidiEvent(ShortDataType(), handle), message_(message) {}
  std::uint32_t message() const { return message_; }

 private:
  std::uint32_t message_;
};

// A returned receive buffer (long data) or a finished long send (done).
class HeaderEvent : public MidiEvent {
 public:
  HeaderEvent(QEvent::Type type, MidiHandle handle, MidiHeader* header)
      : MidiEvent(type, handle), header_(header) {}
  MidiHeader* header() const { return header_; }

 private:
  MidiHeader* header_;
};

}  // namespace tarvello
