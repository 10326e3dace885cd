#include "MidiPort.h"

#include <QObject>
#include <functional>

namespace tarvello {
namespace {

// Stands in for a port's hidden window: the service posts the device's notifications here.
class PortWindow : public QObject {
 public:
  explicit PortWindow(std::function<void(QEvent&)> procedure) : procedure_(std::move(procedure)) {}

 protected:
  void customEvent(QEvent* event) override { procedure_(*event); }

 private:
  std::function<void(QEvent&)> procedure_;
};

}  // namespace

MidiPort::MidiPort(MidiService& service, bool input, const DeviceCatalogue* catalogue)
    : service_(service),
      input_(input),
      catalogue_(catalogue),
      window_(std::make_unique<PortWindow>([this](QEvent& event) { WndProc(event); })) {}

// Deleting the receiver drops the notifications still waiting for it.
MidiPort::~MidiPort() = default;

void MidiPort::SetState(MidiPortState newState) {
  state_ = newState;
  OnStateChange(this, newState);
}

bool MidiPort::Open(int id) {
  if (State() != MidiPortState::Closed) Close();
  deviceId_ = id < 0 ? kMidiMapper : id;
  SetState(MidiPortState::Opening);
  if (OpenDevice()) {
    failure_.clear();
    SetState(MidiPortState::Opened);
    return true;
  }
  failure_ = ServiceDeviceID() == kNoDevice
                 ? QStringLiteral("the device is not connected")
                 : QString::fromStdString(service_.openFailure(input_, ServiceDeviceID()));
  Close();
  return false;
}

int MidiPort::ServiceDeviceID() const {
  return catalogue_ != nullptr ? catalogue_->ServiceId(input_, DeviceID()) : DeviceID();
}

}  // namespace tarvello
