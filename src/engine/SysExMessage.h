#pragma once

#include <cstdint>
#include <memory>

#include "Clock.h"
#include "QueuedMessage.h"

namespace tarvello {

class Engine;

// A system-exclusive buffer, due at once and sent to every output that is open then.
class SysExMessage : public QueuedMessage {
 public:
  SysExMessage(Engine& engine, const std::uint8_t* data, std::int32_t length);

  void Send() override;

  const std::int32_t Length;
  const std::uint8_t* Data() const { return data_.get(); }

 private:
  Engine& engine_;
  std::unique_ptr<std::uint8_t[]> data_;
};

}  // namespace tarvello
