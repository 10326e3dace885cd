/*
 * Keeps the input and output lists that turn device ids into caps, arrivals and open failures.
 * update compares the names now present with one list, marks devices absent or arrived and appends
 * new ones; nothing is removed, so an id stays a valid index. update only returns whether
 * something changed, and the watcher is called by tellChanged. The look timer starts only once
 * watch has set a function.
 */
#include "platform/DeviceList.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tarvello {
namespace {

constexpr std::chrono::milliseconds kLookInterval{1000};

}  // namespace

DeviceList::DeviceList(std::function<void()> look) {
  lookTimer_.setInterval(kLookInterval);
  QObject::connect(&lookTimer_, &QTimer::timeout, &lookTimer_, std::move(look));
}

int DeviceList::count(bool input) const {
  return static_cast<int>(devices(input).size());
}

MidiResult DeviceList::caps(bool input, int id, MidiDeviceCaps& caps) const {
  const Device* listed = device(input, id);
  if (listed == nullptr) return MidiResult::BadDeviceId;
  caps = listed->caps;
  return MidiResult::Ok;
}

const DeviceList::Device* DeviceList::device(bool input, int id) const {
  const auto& listed = devices(input);
  if (id < 0 || static_cast<std::size_t>(id) >= listed.size()) return nullptr;
  return &listed[static_cast<std::size_t>(id)];
}

int DeviceList::resolve(bool input, int id) const {
  // Only the default id is mapped to 0. If the first device is absent the result is -1, even when
  // a later one is present.
  const int wanted = id == kDefaultDevice ? 0 : id;
  const Device* listed = device(input, wanted);
  return listed != nullptr && listed->arrival != 0 ? wanted : -1;
}

std::uint64_t DeviceList::arrival(bool input, int id) const {
  const Device* listed = device(input, id);
  return listed == nullptr ? 0 : listed->arrival;
}

std::string DeviceList::openFailure(bool input, int id) const {
  if (const Device* listed = device(input, id)) return listed->failure;
  const auto found = unlistedFailures_.find({input, id});
  return found == unlistedFailures_.end() ? std::string() : found->second;
}

MidiResult DeviceList::openFailed(bool input, int id, MidiResult result, std::string reason) {
  auto& listed = devices(input);
  if (id >= 0 && static_cast<std::size_t>(id) < listed.size()) {
    listed[static_cast<std::size_t>(id)].failure = std::move(reason);
  } else if (reason.empty()) {
    unlistedFailures_.erase({input, id});
  } else {
    unlistedFailures_[{input, id}] = std::move(reason);
  }
  return result;
}

bool DeviceList::update(bool input, const std::vector<std::string>& present,
                        const std::function<MidiDeviceCaps(const std::string&)>& capsOf,
                        const std::vector<std::string>& cameBack) {
  const auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  bool changed = false;
  auto& listed = devices(input);
  for (Device& device : listed) {
    const bool there = has(present, device.name);
    // A device that left and returned between two updates looks unchanged in present alone, so
    // cameBack is what gives it a new arrival.
    const bool returned = there && device.arrival != 0 && has(cameBack, device.name);
    if (there == (device.arrival != 0) && !returned) continue;
    // Incremented before use, so a present device never gets 0, which means absent: with arrivals_
    // at 4, the next arrival is 5.
    device.arrival = there ? ++arrivals_ : 0;
    changed = true;
  }
  for (const std::string& name : present) {
    const bool known = std::any_of(listed.begin(), listed.end(),
                                   [&name](const Device& device) { return device.name == name; });
    // The search covers entries appended earlier in this loop, so a name that is twice in present
    // is listed once.
    if (known) continue;
    listed.push_back({name, capsOf(name), ++arrivals_, {}});
    changed = true;
  }
  return changed;
}

void DeviceList::allAbsent() {
  for (Device& device : inputs_)
    device.arrival = 0;
  for (Device& device : outputs_)
    device.arrival = 0;
}

void DeviceList::watch(std::function<void()> changed) {
  changed_ = std::move(changed);
  if (!changed_) lookTimer_.stop();
}

void DeviceList::tellChanged() {
  if (changed_) changed_();
}

void DeviceList::startLooking() {
  // A running timer is left alone: start would begin its interval again, and frequent calls could
  // keep putting the look off.
  if (changed_ && !lookTimer_.isActive()) lookTimer_.start();
}

void DeviceList::stopLooking() {
  lookTimer_.stop();
}

}  // namespace tarvello
