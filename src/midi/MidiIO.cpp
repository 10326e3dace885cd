#include "MidiIO.h"

#include <QObject>
#include <cstring>
#include <functional>

#include "MidiEvents.h"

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

void addMissing(const std::vector<QString>& stored, TNameList& names) {
  for (const QString& name : stored) {
    if (!name.isEmpty() && names.IndexOf(name) < 0) names.Add(name);
  }
}

void listDevices(int count, TNameList& names, auto readCaps) {
  for (int id = 0; id < count; ++id) {
    MidiDeviceCaps caps;
    names.Add(readCaps(id, caps) == kMidiOk ? DeviceDisplayName(caps) : QString());
  }
}

}  // namespace

QString DeviceDisplayName(const MidiDeviceCaps& caps) {
  const std::string name = caps.productName.substr(0, caps.productName.find('\0'));
  return QStringLiteral("%1 (%2.%3)")
      .arg(QString::fromStdString(name))
      .arg(caps.driverVersion >> 8)
      .arg(caps.driverVersion & 0xFF);
}

TDeviceCatalogue::TDeviceCatalogue(MidiService& service, const TStoredDevices& stored) {
  MidiInPresentCount = service.inputDeviceCount();
  listDevices(MidiInPresentCount, MidiInDeviceNames,
              [&](int id, MidiDeviceCaps& caps) { return service.inputCaps(id, caps); });
  MidiOutPresentCount = service.outputDeviceCount();
  listDevices(MidiOutPresentCount, MidiOutDeviceNames,
              [&](int id, MidiDeviceCaps& caps) { return service.outputCaps(id, caps); });
  addMissing(stored.inputs, MidiInDeviceNames);
  addMissing(stored.outputs, MidiOutDeviceNames);
  MidiInDeviceCount = MidiInDeviceNames.Count();
  MidiOutDeviceCount = MidiOutDeviceNames.Count();
}

TMidiIOBase::TMidiIOBase(MidiService& service, bool input)
    : service_(service),
      input_(input),
      window_(std::make_unique<PortWindow>([this](QEvent& event) { WndProc(event); })) {}

// Deleting the receiver drops the notifications still waiting for it.
TMidiIOBase::~TMidiIOBase() = default;

void TMidiIOBase::SetState(TMidiIOState newState) {
  state_ = newState;
  OnStateChange(this, newState);
}

bool TMidiIOBase::Open(int id) {
  if (State() != msClosed) Close();
  deviceId_ = id < 0 ? kMidiMapper : id;
  SetState(msOpening);
  if (OpenDevice()) {
    failure_.clear();
    SetState(msOpened);
    return true;
  }
  failure_ = QString::fromStdString(service_.openFailure(input_, DeviceID()));
  Close();
  return false;
}

TMidiInput::TMidiInput(MidiService& service) : TMidiIOBase(service, true) {}

TMidiInput::~TMidiInput() {
  Close();
}

bool TMidiInput::OpenDevice() {
  MidiHandle handle = 0;
  if (service_.openInput(handle, DeviceID(), *this) != kMidiOk) return false;
  handle_ = handle;
  receiveBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize);
  receiveHeader_ = MidiHeader{receiveBuffer_.get(), kReceiveBufferSize, 0, 0};
  return service_.addInputBuffer(handle, &receiveHeader_) == kMidiOk &&
         service_.startInput(handle) == kMidiOk;
}

void TMidiInput::Close() {
  if (State() == msClosed) return;
  SetState(msClosing);
  service_.stopInput(handle_);
  service_.resetInput(handle_);
  service_.closeInput(handle_);
  receiveBuffer_.reset();
  receiveHeader_.data = nullptr;
  SetState(msClosed);
  handle_ = 0;
  deviceId_ = kNoDevice;
}

void TMidiInput::WndProc(QEvent&) {}

void TMidiInput::ShortData(MidiHandle handle, std::uint32_t message) {
  if (handle == handle_) OnShortData(this, message);
}

void TMidiInput::LongData(MidiHandle handle, MidiHeader* header) {
  // A buffer of an earlier open was released with it: drop it unread.
  if (handle != handle_) return;
  if (header != nullptr) OnLongData(this, header->data, header->bytesRecorded);
  service_.addInputBuffer(handle, &receiveHeader_);
}

TMidiOutput::TMidiOutput(MidiService& service) : TMidiIOBase(service, false) {}

TMidiOutput::~TMidiOutput() {
  Close();
}

// Nothing is sent while the port opens: sends need msOpened, which comes after.
bool TMidiOutput::OpenDevice() {
  MidiHandle handle = 0;
  if (service_.openOutput(handle, DeviceID(), WindowHandle()) != kMidiOk) return false;
  std::lock_guard lock(sendMutex_);
  handle_ = handle;
  return true;
}

void TMidiOutput::Close() {
  if (State() == msClosed) return;
  SetState(msClosing);  // no send starts from here on
  MidiHandle closing = 0;
  {
    std::lock_guard lock(sendMutex_);  // a send under way finishes first
    closing = handle_;
  }
  service_.resetOutput(closing);
  {
    std::lock_guard lock(sendMutex_);
    pendingHeaders_.clear();  // oldest first; DoDone is not called for these
  }
  service_.closeOutput(closing);
  SetState(msClosed);
  handle_ = 0;
  deviceId_ = kNoDevice;
}

bool TMidiOutput::SendShort(std::uint32_t message) {
  std::lock_guard lock(sendMutex_);
  if (State() != msOpened) return false;
  return service_.sendShort(handle_, message) == kMidiOk;
}

bool TMidiOutput::SendLong(const std::uint8_t* data, std::uint32_t length) {
  std::lock_guard lock(sendMutex_);
  if (State() != msOpened || length == 0) return false;
  auto send = std::make_unique<LongSend>();
  send->data = std::make_unique<std::uint8_t[]>(std::size_t{length} + 1);
  std::memcpy(send->data.get(), data, length);
  send->header = MidiHeader{send->data.get(), length, 0, 0};
  if (service_.sendLong(handle_, &send->header) != kMidiOk) return false;
  pendingHeaders_.push_back(std::move(send));
  return true;
}

std::vector<const MidiHeader*> TMidiOutput::PendingHeaders() const {
  std::lock_guard lock(sendMutex_);
  std::vector<const MidiHeader*> headers;
  for (const auto& send : pendingHeaders_)
    headers.push_back(&send->header);
  return headers;
}

void TMidiOutput::WndProc(QEvent& event) {
  if (event.type() != MidiEvent::DoneType()) return;
  const auto& done = static_cast<const HeaderEvent&>(event);
  std::unique_ptr<LongSend> finished;
  {
    std::lock_guard lock(sendMutex_);
    // A done posted by the reset of an earlier open is recognised by its handle, not by the
    // header's address, which a later send may reuse.
    if (done.handle() != handle_) return;
    for (auto it = pendingHeaders_.begin(); it != pendingHeaders_.end(); ++it) {
      if (&(*it)->header == done.header()) {
        finished = std::move(*it);
        pendingHeaders_.erase(it);
        break;
      }
    }
  }
  if (finished) DoDone(&finished->header);
}

void TMidiOutput::DoDone(const MidiHeader* header) {
  OnDone(this, header);
}

}  // namespace tarvello
