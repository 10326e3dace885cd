#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine/QueuedMessage.h"
#include "platform/Clock.h"

namespace tarvello {

class QueueRouter;

// A system-exclusive buffer, due at once and sent to every output that is open then.
class SysExMessage : public QueuedMessage {
 public:
  SysExMessage(QueueRouter& router, std::span<const std::uint8_t> bytes);

  void send() override;

 private:
  QueueRouter& router_;
  const std::uint32_t length_;
  std::unique_ptr<std::uint8_t[]> data_;
};

}  // namespace tarvello
