#pragma once

#include <cstdint>

#include "engine/QueuedMessage.h"
#include "platform/Clock.h"

namespace tarvello {

class QueueRouter;

// A short message, due at the time its owner gives it, and sent to the device its channel is
// routed to when it comes due; or, for one that must reach the device its note began on (see
// SoundingRecord), sent to that device.
class ShortMessage : public QueuedMessage {
 public:
  static constexpr int kByChannel = -1;

  ShortMessage(QueueRouter& router, std::uint32_t message, Clock::time_point due,
               int target = kByChannel);

  void send() override;

  const std::uint8_t channel;
  const std::uint32_t msg;
  const int device;  // or kByChannel

 private:
  QueueRouter& router_;
};

}  // namespace tarvello
