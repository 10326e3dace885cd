#include <gtest/gtest.h>

#include "midi/DeviceCatalogue.h"
#include "platform/virtual/VirtualMidiService.h"

namespace tarvello {
namespace {

TEST(DeviceCatalogue, NoDevicesGiveEmptyLists) {
  VirtualMidiService midi;
  const DeviceCatalogue catalogue(midi);
  EXPECT_EQ(catalogue.inputCount, 0);
  EXPECT_EQ(catalogue.outputCount, 0);
  EXPECT_EQ(catalogue.inputNames.count(), 0);
  EXPECT_EQ(catalogue.outputNames.count(), 0);
}

TEST(DeviceCatalogue, ListsDisplayNamesInIdOrderWithUnreadableEntriesEmpty) {
  VirtualMidiService midi;
  midi.addInput("Keys In", 0x0100);
  midi.addOutput("Port A", 0x0203);
  midi.addOutput("Broken", 0x0100);
  midi.addOutput("Sampler B", 0x0A00);
  midi.outputFaults(1).capsUnreadable = true;
  const DeviceCatalogue catalogue(midi);
  EXPECT_EQ(catalogue.inputNames.items(), (std::vector<QString>{"Keys In (1.0)"}));
  EXPECT_EQ(catalogue.outputCount, 3);
  EXPECT_EQ(catalogue.outputNames.items(),
            (std::vector<QString>{"Port A (2.3)", "", "Sampler B (10.0)"}));
}

TEST(DeviceCatalogue, NamesAreTakenWholeUpToTheirFirstNul) {
  const std::string longName = "A product name longer than thirty-two characters";
  EXPECT_EQ(deviceDisplayName({longName, 0x0100}), QString::fromStdString(longName) + " (1.0)");
  EXPECT_EQ(deviceDisplayName({std::string("Cut\0here", 8), 0x0000}), "Cut (0.0)");
  EXPECT_EQ(deviceDisplayName({"Max", 0xFFFF}), "Max (255.255)");
}

TEST(DeviceCatalogue, EqualNamesAreBothListedAndALookupFindsTheLowerId) {
  VirtualMidiService midi;
  midi.addOutput("Twin", 0x0100);
  midi.addOutput("Twin", 0x0100);
  const DeviceCatalogue catalogue(midi);
  EXPECT_EQ(catalogue.outputNames.count(), 2);
  EXPECT_EQ(catalogue.outputNames.indexOf("twin (1.0)"), 0);
}

// Devices the settings name and that are absent come after those present, each once, in any
// letter case, and are missing; an empty name takes no place.
TEST(DeviceCatalogue, StoredDevicesThatAreAbsentKeepAPlaceAfterThosePresent) {
  VirtualMidiService midi;
  midi.addInput("Keys", 0x0100);
  midi.addOutput("Synth A", 0x0100);
  const DeviceCatalogue catalogue(
      midi, {{"Keys (1.0)", "Pad (1.0)", ""},
             {"Synth B (1.0)", "synth a (1.0)", "SYNTH B (1.0)", "", "Drums (2.0)"}});
  EXPECT_EQ(catalogue.inputNames.items(), (std::vector<QString>{"Keys (1.0)", "Pad (1.0)"}));
  EXPECT_EQ(catalogue.outputNames.items(),
            (std::vector<QString>{"Synth A (1.0)", "Synth B (1.0)", "Drums (2.0)"}));
  EXPECT_EQ(catalogue.inputCount, 2);
  EXPECT_EQ(catalogue.outputCount, 3);
  EXPECT_FALSE(catalogue.inputMissing(0));
  EXPECT_TRUE(catalogue.inputMissing(1));
  EXPECT_FALSE(catalogue.outputMissing(0));
  EXPECT_TRUE(catalogue.outputMissing(1));
  EXPECT_TRUE(catalogue.outputMissing(2));
}

// Ids keep their devices for the whole run: a device that vanishes keeps its id, missing; a
// stored device that appears takes its place; a new one is appended; one plugged in again
// under a new address (a new device to the service) takes its old place.
TEST(DeviceCatalogue, IdsStayWithTheirDevicesAsTheyComeAndGo) {
  VirtualMidiService midi;
  midi.addOutput("Synth A");
  midi.addOutput("Synth B");
  DeviceCatalogue catalogue(midi, {{}, {"Drums (1.0)"}});
  using Ids = std::vector<int>;
  EXPECT_FALSE(catalogue.refresh().any());

  midi.setOutputPresent(0, false);
  EXPECT_EQ(catalogue.refresh().outputs, Ids{0});
  EXPECT_TRUE(catalogue.outputMissing(0));
  EXPECT_EQ(catalogue.serviceId(false, 0), kNoDevice);

  midi.addOutput("drums");
  midi.addOutput("Pad");
  EXPECT_EQ(catalogue.refresh().outputs, (Ids{2, 3}));
  EXPECT_EQ(catalogue.outputNames.items(),
            (std::vector<QString>{"Synth A (1.0)", "Synth B (1.0)", "Drums (1.0)", "Pad (1.0)"}));
  EXPECT_EQ(catalogue.serviceId(false, 2), 2);
  EXPECT_EQ(catalogue.serviceId(false, 3), 3);

  midi.setOutputPresent(0, true);
  EXPECT_EQ(catalogue.refresh().outputs, Ids{0});
  EXPECT_FALSE(catalogue.outputMissing(0));
  EXPECT_EQ(catalogue.serviceId(false, 0), 0);

  midi.setOutputPresent(1, false);
  midi.addOutput("Synth B");
  EXPECT_EQ(catalogue.refresh().outputs, Ids{1});
  EXPECT_EQ(catalogue.outputCount, 4);
  EXPECT_EQ(catalogue.serviceId(false, 1), 4);
  EXPECT_FALSE(catalogue.outputMissing(1));
}

}  // namespace
}  // namespace tarvello
