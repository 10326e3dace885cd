#include <gtest/gtest.h>

#include "platform/DeviceList.h"

namespace tarvello {
namespace {

MidiDeviceCaps shown(const std::string& name) {
  return {"shown " + name, 0x0100};
}

// A device keeps its id for the run: it is absent while it has gone, and present again under a
// new arrival when it comes back, also when it went and came back between two looks.
TEST(DeviceList, ADeviceKeepsItsIdThroughGoingAndComingBack) {
  DeviceList devices([] {});
  constexpr bool kInput = true;
  EXPECT_TRUE(devices.update(kInput, {"a", "b"}, shown));
  const std::uint64_t first = devices.arrival(kInput, 1);
  MidiDeviceCaps caps;
  ASSERT_EQ(devices.caps(kInput, 1, caps), MidiResult::Ok);
  EXPECT_EQ(caps.productName, "shown b");
  EXPECT_EQ(devices.resolve(kInput, kDefaultDevice), 0);

  EXPECT_FALSE(devices.update(kInput, {"b", "a"}, shown)) << "the same devices";
  EXPECT_TRUE(devices.update(kInput, {"c", "b"}, shown));
  EXPECT_EQ(devices.count(kInput), 3);
  EXPECT_EQ(devices.arrival(kInput, 0), 0u) << "a has gone";
  EXPECT_EQ(devices.resolve(kInput, 0), -1);
  EXPECT_EQ(devices.resolve(kInput, kDefaultDevice), -1) << "the first device is absent";
  EXPECT_EQ(devices.device(kInput, 2)->name, "c");

  EXPECT_TRUE(devices.update(kInput, {"a", "b", "c"}, shown, {"b"}));
  EXPECT_NE(devices.arrival(kInput, 0), 0u) << "a is back under its id";
  EXPECT_NE(devices.arrival(kInput, 1), first) << "b went and came back between looks";
  EXPECT_EQ(devices.count(false), 0) << "the outputs are a list of their own";

  devices.allAbsent();
  EXPECT_EQ(devices.resolve(kInput, 2), -1);
}

TEST(DeviceList, AnOpenFailureIsKeptUntilAnOpenSucceedsAlsoForAnIdThatNamesNoDevice) {
  DeviceList devices([] {});
  devices.update(false, {"synth"}, shown);
  for (const int id : {0, kDefaultDevice, 7}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(devices.openFailed(false, id, MidiResult::NotReady, "refused"), MidiResult::NotReady);
    EXPECT_EQ(devices.openFailure(false, id), "refused");
    EXPECT_EQ(devices.openFailure(true, id), "") << "the inputs' are their own";
    devices.openFailed(false, id, MidiResult::Ok, {});
    EXPECT_EQ(devices.openFailure(false, id), "");
  }
}

}  // namespace
}  // namespace tarvello
