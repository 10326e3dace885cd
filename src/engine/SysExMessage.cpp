/*
 * Copies the bytes when made, so the caller's buffer need not outlive the constructor, and passes
 * that one copy to each output in turn.
 */
#include "engine/SysExMessage.h"

#include <cstring>

#include "engine/QueueRouter.h"

namespace tarvello {

SysExMessage::SysExMessage(QueueRouter& router, std::span<const std::uint8_t> bytes)
    : router_(router),
      length_(static_cast<std::uint32_t>(bytes.size())),
      data_(std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size() + 1)) {
  // An empty span may hold a null pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
  dueTime = router.now();
}

void SysExMessage::send() {
  for (int device = 0; device < router_.outputCount(); ++device) {
    router_.output(device).sendLong({data_.get(), length_});
  }
}

}  // namespace tarvello
