#include "platform/MidiService.h"

namespace tarvello {

int shortMessageLength(std::uint8_t status) {
  if (status < 0x80) return 0;
  if (status < 0xC0) return 3;  // note off/on, poly pressure, control change
  if (status < 0xE0) return 2;  // program change, channel pressure
  if (status < 0xF0) return 3;  // pitch bend
  switch (status) {
    case 0xF1:  // time code quarter frame
    case 0xF3:  // song select
      return 2;
    case 0xF2:  // song position
      return 3;
    default:  // tune request, end of exclusive, real-time and undefined statuses
      return 1;
  }
}

}  // namespace tarvello

#include <atomic>

namespace tarvello {

MidiHandle newMidiHandle() {
  static std::atomic<MidiHandle> last{0};
  return ++last;
}

}  // namespace tarvello
