#include "engine/Zone.h"

#include <algorithm>
#include <cmath>

namespace tarvello {
namespace {

// A soft curve sends less than is played, most in the middle of the range; a hard one more.
constexpr double kCurveExponent = 1.6;

std::array<std::uint8_t, 128> curveTable(double exponent) {
  std::array<std::uint8_t, 128> table{};
  for (int velocity = 1; velocity < 128; ++velocity) {
    const double sent = 127.0 * std::pow(velocity / 127.0, exponent);
    table[static_cast<std::size_t>(velocity)] =
        static_cast<std::uint8_t>(std::clamp(static_cast<int>(std::lround(sent)), 1, 127));
  }
  return table;
}

// Filled at start-up, so that no cycle computes them.
const std::array<std::uint8_t, 128> kSoftCurve = curveTable(kCurveExponent);
const std::array<std::uint8_t, 128> kHardCurve = curveTable(1.0 / kCurveExponent);

}  // namespace

std::uint8_t Zone::sentVelocity(int velocity) const {
  const auto index = static_cast<std::size_t>(std::clamp(velocity, 1, 127));
  switch (curve) {
    case VelocityCurve::Soft:
      return kSoftCurve[index];
    case VelocityCurve::Hard:
      return kHardCurve[index];
    case VelocityCurve::Fixed:
      return std::clamp<std::uint8_t>(fixedVelocity, 1, 127);
    case VelocityCurve::Linear:
      break;
  }
  return static_cast<std::uint8_t>(index);
}

}  // namespace tarvello
