/*
 * Loads and saves the test note's settings, and turns measured latencies into delays that line the
 * devices up. Ranges are checked on reading only: storing writes the values as given, so one out
 * of range is replaced at the next read. The delay calculation uses neither the settings nor the
 * file, only its arguments.
 */
#include "engine/LatencyMeasurer.h"

#include <algorithm>
#include <cmath>

#include "platform/ErrorReport.h"
#include "platform/ProfileFile.h"

namespace tarvello {

namespace {

const QString kSection = QStringLiteral("Measure");
const QString kNote = QStringLiteral("Note");
const QString kVelocity = QStringLiteral("Velocity");
const QString kLengthMs = QStringLiteral("LengthMs");
const QString kRepeats = QStringLiteral("Repeats");

}  // namespace

MeasureSettings readMeasureSettings(const QString& iniFileName) {
  const ProfileFile ini(iniFileName);
  MeasureSettings settings;
  // An out-of-range value is not clamped to the nearest bound: a stored velocity of 200 gives the
  // default 100, not 127.
  auto read = [&ini](const QString& key, int def, int lowest, int highest) {
    const int value = ini.readInteger(kSection, key, def);
    return value >= lowest && value <= highest ? value : def;
  };
  settings.note = read(kNote, settings.note, 0, MeasureSettings::kMaxNote);
  settings.velocity = read(kVelocity, settings.velocity, MeasureSettings::kMinVelocity,
                           MeasureSettings::kMaxVelocity);
  settings.lengthMs = read(kLengthMs, settings.lengthMs, MeasureSettings::kMinLengthMs,
                           MeasureSettings::kMaxLengthMs);
  settings.repeats =
      read(kRepeats, settings.repeats, MeasureSettings::kMinRepeats, MeasureSettings::kMaxRepeats);
  return settings;
}

void storeMeasureSettings(const QString& iniFileName, const MeasureSettings& settings) {
  storeReportingErrors([&] {
    ProfileFile ini(iniFileName);
    ini.writeInteger(kSection, kNote, settings.note);
    ini.writeInteger(kSection, kVelocity, settings.velocity);
    ini.writeInteger(kSection, kLengthMs, settings.lengthMs);
    ini.writeInteger(kSection, kRepeats, settings.repeats);
    ini.commit();
  });
}

std::vector<std::uint32_t> LatencyMeasurer::proposeDelays(
    const std::vector<DeviceLatency>& results, const std::vector<int>& devices,
    std::vector<std::uint32_t> currentDelays) {
  constexpr double kMaxDelayMs = 9999.0;
  // Stays -1 when nothing was measured; the loop below then skips every result, so it never enters
  // a delay.
  double slowest = -1.0;
  for (const DeviceLatency& result : results) {
    if (result.outcome == DeviceLatency::Outcome::Measured)
      slowest = std::max(slowest, result.latencyMs);
  }
  // Results and devices are paired by position; the shorter list ends the loop.
  for (std::size_t index = 0; index < results.size() && index < devices.size(); ++index) {
    const DeviceLatency& result = results[index];
    // A negative id becomes a huge index here, which the size check below skips.
    const auto device = static_cast<std::size_t>(devices[index]);
    if (result.outcome != DeviceLatency::Outcome::Measured || device >= currentDelays.size())
      continue;
    // Latencies of 12.4 and 30.0 ms give 18 (from 17.6) and 0. The new delay replaces the old one,
    // and clamping comes first so that the cast stays in range.
    currentDelays[device] = static_cast<std::uint32_t>(
        std::clamp(std::round(slowest - result.latencyMs), 0.0, kMaxDelayMs));
  }
  return currentDelays;
}

}  // namespace tarvello
