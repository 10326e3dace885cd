#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

namespace tarvello {

// What a measurement plays: a test note, repeated with silence in between. Stored in the
// settings file's "Measure" section.
struct MeasureSettings {
  static constexpr int kMaxNote = 127, kMinVelocity = 1, kMaxVelocity = 127;
  static constexpr int kMinLengthMs = 10, kMaxLengthMs = 2000, kMinRepeats = 1, kMaxRepeats = 20;

  int note = 60;  // middle C
  int velocity = 100;
  int lengthMs = 200;
  int repeats = 5;
};

// The settings file's values, each within its range (a value out of range or unreadable gives
// the default); storing reports a failure as every settings write does.
MeasureSettings readMeasureSettings(const QString& iniFileName);
void storeMeasureSettings(const QString& iniFileName, const MeasureSettings& settings);

// One synth's answer to a measurement.
struct DeviceLatency {
  enum class Outcome {
    Measured,
    NoSound,          // nothing within 2 s of the note
    AlreadySounding,  // sound before the note: noise, or a synth still ringing
    Clipping,         // the sound reached full scale: its onset cannot be trusted
    TooWide,          // the repeats disagree by more than can be trusted
    Cancelled,
    Failed,  // the device could not be opened, or the MIDI system went away
  };

  QString device;  // as the device lists show it
  Outcome outcome = Outcome::Failed;
  QString message;         // for the user, when not Measured
  double latencyMs = 0.0;  // the repeats' median, to 0.1 ms
  double spreadMs = 0.0;   // the largest minus the smallest repeat
  // The sound around the onset of the median repeat, full scale ±1, and the index in it of the
  // frame found as the onset; empty when nothing was heard.
  std::vector<float> waveform;
  int onsetIndex = -1;
};

// Measures output devices' latencies, one device after another, and proposes the delays that
// make them sound together. Only a MIDI system with a sample clock and an audio input (JACK)
// can measure; elsewhere available() is false and unavailableReason() says why.
//
// All on the window thread; the signals are emitted from it.
class LatencyMeasurer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual bool available() const = 0;
  virtual QString unavailableReason() const = 0;
  // The audio outputs of the MIDI system's other clients, by their whole names, that the sound
  // can be taken from.
  virtual QStringList audioSources() const = 0;
  // Our own audio input, by its whole name, for a user who connects each synth to it.
  virtual QString audioInput() const = 0;

  // Measures the devices (output device ids) in order, with the sound taken from the given
  // audio output (connected to our input for the measurement) or, when it is empty, from
  // whatever the user connected to our input. False when a measurement is running already or
  // measuring is not available.
  virtual bool start(const std::vector<int>& devices, const QString& audioSource,
                     const MeasureSettings& settings) = 0;
  // Stops at once; a note already played is ended. Emits finished.
  virtual void cancel() = 0;
  virtual bool running() const = 0;

  // The delays, in ms and by device id, that make the measured devices sound together: the
  // slowest gets 0, each other the difference, rounded to whole ms. Devices not measured keep
  // their delays.
  static std::vector<std::uint32_t> proposeDelays(const std::vector<DeviceLatency>& results,
                                                  const std::vector<int>& devices,
                                                  std::vector<std::uint32_t> currentDelays);

 signals:
  // A device's repeat has been heard (done of repeats).
  void progress(int device, int done, int repeats);
  void deviceMeasured(int device, const tarvello::DeviceLatency& result);
  // Every device measured, or the measurement cancelled.
  void finished();
};

}  // namespace tarvello
