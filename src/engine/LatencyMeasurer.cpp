#include "LatencyMeasurer.h"

#include <algorithm>
#include <cmath>

namespace tarvello {

std::vector<std::uint32_t> LatencyMeasurer::proposeDelays(
    const std::vector<DeviceLatency>& results, const std::vector<int>& devices,
    std::vector<std::uint32_t> currentDelays) {
  constexpr double kMaxDelayMs = 9999.0;
  double slowest = -1.0;
  for (const DeviceLatency& result : results) {
    if (result.outcome == DeviceLatency::Outcome::Measured)
      slowest = std::max(slowest, result.latencyMs);
  }
  for (std::size_t index = 0; index < results.size() && index < devices.size(); ++index) {
    const DeviceLatency& result = results[index];
    const auto device = static_cast<std::size_t>(devices[index]);
    if (result.outcome != DeviceLatency::Outcome::Measured || device >= currentDelays.size())
      continue;
    currentDelays[device] = static_cast<std::uint32_t>(
        std::clamp(std::round(slowest - result.latencyMs), 0.0, kMaxDelayMs));
  }
  return currentDelays;
}

}  // namespace tarvello
