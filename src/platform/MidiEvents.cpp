#include "MidiEvents.h"

namespace tarvello {

QEvent::Type MidiEvent::ShortDataType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type MidiEvent::LongDataType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type MidiEvent::DoneType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace tarvello
