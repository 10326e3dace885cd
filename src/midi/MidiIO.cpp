/*
 * Keeps lasting ids for the MIDI devices and runs the input and output ports that open them. A
 * port gets the service's id from the catalogue if it has one, and tells listeners of each state
 * step in Open and Close. Received data comes on the service's input thread to ShortData and
 * LongData, while an output's finished long sends come back as events to WndProc. Sends check the
 * state with sendMutex_ held, and Close changes the state before it takes that mutex.
 */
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
  // Qt calls this for event types from QEvent::User up, on the thread the window belongs to.
  void customEvent(QEvent* event) override { procedure_(*event); }

 private:
  std::function<void(QEvent&)> procedure_;
};

void addMissing(const std::vector<QString>& stored, TNameList& names) {
  for (const QString& name : stored) {
    if (!name.isEmpty() && names.IndexOf(name) < 0) names.Add(name);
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

TDeviceCatalogue::TDeviceCatalogue(MidiService& service, const TStoredDevices& stored)
    : service_(service) {
  Refresh();
  addMissing(stored.inputs, MidiInDeviceNames);
  addMissing(stored.outputs, MidiOutDeviceNames);
  inputs_.resize(static_cast<std::size_t>(MidiInDeviceNames.Count()));
  outputs_.resize(static_cast<std::size_t>(MidiOutDeviceNames.Count()));
  MidiInDeviceCount = MidiInDeviceNames.Count();
  MidiOutDeviceCount = MidiOutDeviceNames.Count();
}

TDeviceCatalogue::Changes TDeviceCatalogue::Refresh() {
  Changes changes;
  refresh(true, MidiInDeviceNames, inputs_, changes.inputs);
  refresh(false, MidiOutDeviceNames, outputs_, changes.outputs);
  MidiInDeviceCount = MidiInDeviceNames.Count();
  MidiOutDeviceCount = MidiOutDeviceNames.Count();
  return changes;
}

// Maps the service's new devices to ids first, then compares arrivals. A new entry starts with
// arrival 0, so the comparison reports it in the same way as a device that vanished.
void TDeviceCatalogue::refresh(bool input, TNameList& names, std::vector<Entry>& entries,
                               std::vector<int>& changed) {
  const int count = input ? service_.inputDeviceCount() : service_.outputDeviceCount();
  std::vector<bool> known(static_cast<std::size_t>(std::max(count, 0)), false);
  for (const Entry& entry : entries) {
    if (entry.serviceId >= 0 && entry.serviceId < count)
      known[static_cast<std::size_t>(entry.serviceId)] = true;
  }
  for (int serviceId = 0; serviceId < count; ++serviceId) {
    if (known[static_cast<std::size_t>(serviceId)] ||
        service_.deviceArrival(input, serviceId) == 0) {
      continue;
    }
    MidiDeviceCaps caps;
    const MidiResult read =
        input ? service_.inputCaps(serviceId, caps) : service_.outputCaps(serviceId, caps);
    const QString name = read == kMidiOk ? DeviceDisplayName(caps) : QString();
    // A device plugged in again may come back under a new address, and so as a new device of
    // the service: it takes the place of the missing one of its name.
    auto absentNow = [&](int candidate) {
      if (candidate >= static_cast<int>(entries.size())) return true;
      const int mapped = entries[static_cast<std::size_t>(candidate)].serviceId;
      // Asks the service, as entry.arrival may still show a device that has gone since the last
      // look.
      return mapped < 0 || service_.deviceArrival(input, mapped) == 0;
    };
    int id = -1;
    for (int candidate = 0; !name.isEmpty() && candidate < names.Count(); ++candidate) {
      if (absentNow(candidate) && names[candidate].compare(name, Qt::CaseInsensitive) == 0) {
        id = candidate;
        break;
      }
    }
    if (id < 0) {
      id = names.Count();
      names.Add(name);
    }
    if (entries.size() <= static_cast<std::size_t>(id))
      entries.resize(static_cast<std::size_t>(id) + 1);
    entries[static_cast<std::size_t>(id)].serviceId = serviceId;
  }
  for (std::size_t id = 0; id < entries.size(); ++id) {
    Entry& entry = entries[id];
    const std::uint64_t arrival =
        entry.serviceId >= 0 ? service_.deviceArrival(input, entry.serviceId) : 0;
    if (arrival == entry.arrival) continue;
    entry.arrival = arrival;
    changed.push_back(static_cast<int>(id));
  }
}

int TDeviceCatalogue::ServiceId(bool input, int id) const {
  if (id < 0) return id;
  const std::vector<Entry>& entries = input ? inputs_ : outputs_;
  // The entry of a vanished device still holds its old service id, which must not be handed out.
  if (missing(entries, id)) return kNoDevice;
  return entries[static_cast<std::size_t>(id)].serviceId;
}

TMidiIOBase::TMidiIOBase(MidiService& service, bool input, const TDeviceCatalogue* catalogue)
    : service_(service),
      input_(input),
      catalogue_(catalogue),
      window_(std::make_unique<PortWindow>([this](QEvent& event) { WndProc(event); })) {}

// Deleting the receiver drops the notifications still waiting for it.
TMidiIOBase::~TMidiIOBase() = default;

void TMidiIOBase::SetState(TMidiIOState newState) {
  state_ = newState;
  OnStateChange(this, newState);
}

// A failed open goes through msClosing to msClosed like an ordinary close, so listeners see the
// port end closed. Any negative id, kNoDevice included, asks for the mapper.
bool TMidiIOBase::Open(int id) {
  if (State() != msClosed) Close();
  deviceId_ = id < 0 ? kMidiMapper : id;
  SetState(msOpening);
  if (OpenDevice()) {
    failure_.clear();
    SetState(msOpened);
    return true;
  }
  // Worked out before Close, which resets deviceId_ and with it the answer of ServiceDeviceID.
  failure_ = ServiceDeviceID() == kNoDevice
                 ? QStringLiteral("the device is not connected")
                 : QString::fromStdString(service_.openFailure(input_, ServiceDeviceID()));
  Close();
  return false;
}

int TMidiIOBase::ServiceDeviceID() const {
  return catalogue_ != nullptr ? catalogue_->ServiceId(input_, DeviceID()) : DeviceID();
}

TMidiInput::TMidiInput(MidiService& service, const TDeviceCatalogue* catalogue)
    : TMidiIOBase(service, true, catalogue) {}

// Closing has to happen here: in the base destructor this class's Close can no longer be reached.
TMidiInput::~TMidiInput() {
  Close();
}

bool TMidiInput::OpenDevice() {
  MidiHandle handle = 0;
  if (ServiceDeviceID() == kNoDevice ||
      service_.openInput(handle, ServiceDeviceID(), *this) != kMidiOk) {
    return false;
  }
  // Set before the start, since ShortData and LongData drop deliveries whose handle is not
  // handle_. If the start fails, Open calls Close, which then has the handle it needs.
  handle_ = handle;
  receiveBuffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBufferSize);
  receiveHeader_ = MidiHeader{receiveBuffer_.get(), kReceiveBufferSize, 0, 0};
  // The buffer is queued before the input starts, so the first system-exclusive data has somewhere
  // to go.
  return service_.addInputBuffer(handle, &receiveHeader_) == kMidiOk &&
         service_.startInput(handle) == kMidiOk;
}

void TMidiInput::Close() {
  if (State() == msClosed) return;
  SetState(msClosing);
  service_.stopInput(handle_);
  service_.resetInput(handle_);
  service_.closeInput(handle_);
  // Freed after the device is closed, as the queued header points into it until then.
  receiveBuffer_.reset();
  receiveHeader_.data = nullptr;
  // Listeners hear of msClosed while deviceId_ still names the device; it is cleared afterwards.
  SetState(msClosed);
  handle_ = 0;
  deviceId_ = kNoDevice;
}

void TMidiInput::WndProc(QEvent&) {}

void TMidiInput::ShortData(MidiHandle handle, std::uint32_t message) {
  if (handle != handle_) return;
  CountTraffic();
  OnShortData(this, message);
}

void TMidiInput::LongData(MidiHandle handle, MidiHeader* header) {
  // A buffer of an earlier open was released with it: drop it unread.
  if (handle != handle_) return;
  if (header != nullptr) {
    CountTraffic();
    OnLongData(this, header->data, header->bytesRecorded);
  }
  // Queued again after the listeners return, as the service may then overwrite the bytes. A
  // message of 10000 bytes fills this one buffer at least three times.
  service_.addInputBuffer(handle, &receiveHeader_);
}

TMidiOutput::TMidiOutput(MidiService& service, const TDeviceCatalogue* catalogue)
    : TMidiIOBase(service, false, catalogue) {}

TMidiOutput::~TMidiOutput() {
  Close();
}

// Nothing is sent while the port opens: sends need msOpened, which comes after.
bool TMidiOutput::OpenDevice() {
  MidiHandle handle = 0;
  if (ServiceDeviceID() == kNoDevice ||
      service_.openOutput(handle, ServiceDeviceID(), WindowHandle()) != kMidiOk) {
    return false;
  }
  std::lock_guard lock(sendMutex_);
  handle_ = handle;
  return true;
}

void TMidiOutput::Close() {
  if (State() == msClosed) return;
  SetState(msClosing);  // no send starts from here on
  // The reset and close below use this copy, so the mutex is free while they run.
  MidiHandle closing = 0;
  {
    std::lock_guard lock(sendMutex_);  // a send under way finishes first
    closing = handle_;
  }
  service_.resetOutput(closing);
  {
    // The copies are freed after the reset, as the device may read them until then.
    std::lock_guard lock(sendMutex_);
    pendingHeaders_.clear();  // oldest first; DoDone is not called for these
  }
  service_.closeOutput(closing);
  SetState(msClosed);
  handle_ = 0;
  deviceId_ = kNoDevice;
}

// With the state read under the mutex, a send either finishes before Close gets past its first
// lock or finds the port no longer msOpened.
bool TMidiOutput::SendShort(std::uint32_t message) {
  std::lock_guard lock(sendMutex_);
  if (State() != msOpened || service_.sendShort(handle_, message) != kMidiOk) return false;
  CountTraffic();
  return true;
}

bool TMidiOutput::SendLong(const std::uint8_t* data, std::uint32_t length) {
  std::lock_guard lock(sendMutex_);
  if (State() != msOpened || length == 0) return false;
  // Held by pointer so that the header keeps its address while the deque changes; WndProc finds
  // the send by that address.
  auto send = std::make_unique<LongSend>();
  send->data = std::make_unique<std::uint8_t[]>(std::size_t{length} + 1);
  std::memcpy(send->data.get(), data, length);
  send->header = MidiHeader{send->data.get(), length, 0, 0};
  if (service_.sendLong(handle_, &send->header) != kMidiOk) return false;
  // The mutex is still held, so a done that comes at once waits in WndProc until the send is
  // listed. A refused send is freed on the return above.
  pendingHeaders_.push_back(std::move(send));
  CountTraffic();
  return true;
}

// The pointers hold until the send's done is handled or the port closes; use them on the UI
// thread, where both happen.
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
  // Filled under the mutex but used after it, so that a listener of OnDone can send again without
  // blocking on its own thread. The copy is freed when this returns.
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
