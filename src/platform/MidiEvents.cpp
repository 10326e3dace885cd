/*
 * Gives each notification its own Qt event type: a function-local static registers it on the first
 * call, once even across threads, and keeps it.
 */
#include "platform/MidiEvents.h"

namespace tarvello {

QEvent::Type MidiEvent::shortDataType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type MidiEvent::longDataType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type MidiEvent::doneType() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

}  // namespace tarvello
