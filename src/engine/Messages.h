#pragma once

#include <cstdint>
#include <memory>

#include "Clock.h"
#include "Queue.h"

namespace tarvello {

class TTarvelloEngine;

// A short message, due at the time its owner gives it, and sent to the device its channel is
// routed to when it comes due; or, for one that must reach the device its note began on (see
// TSoundingRecord), sent to that device.
class TMidiOutShortMessage : public TMidiOutMessage {
 public:
  static constexpr int kByChannel = -1;

  TMidiOutShortMessage(TTarvelloEngine& engine, std::uint32_t msg, TDateTime due,
                       int device = kByChannel);

  void Send() override;

  const std::uint8_t Channel;
  const std::uint32_t Msg;
  const int Device;  // or kByChannel

 private:
  TTarvelloEngine& engine_;
};

// A system-exclusive buffer, due at once and sent to every output that is open then.
class TMidiOutLongMessage : public TMidiOutMessage {
 public:
  TMidiOutLongMessage(TTarvelloEngine& engine, const std::uint8_t* data, std::int32_t length);

  void Send() override;

  const std::int32_t Length;
  const std::uint8_t* Data() const { return data_.get(); }

 private:
  TTarvelloEngine& engine_;
  std::unique_ptr<std::uint8_t[]> data_;
};

}  // namespace tarvello
