/*
 * Fills a virtual MIDI service with devices, builds a TDeviceCatalogue from it and compares the
 * counts and display names it reports. The catalogues are const, so devices and faults are
 * registered first.
 */
#include <gtest/gtest.h>

#include "MidiIO.h"
#include "VirtualMidiService.h"

namespace tarvello {
namespace {

TEST(DeviceCatalogue, NoDevicesGiveEmptyLists) {
  VirtualMidiService midi;
  const TDeviceCatalogue catalogue(midi);
  EXPECT_EQ(catalogue.MidiInDeviceCount, 0);
  EXPECT_EQ(catalogue.MidiOutDeviceCount, 0);
  EXPECT_EQ(catalogue.MidiInDeviceNames.Count(), 0);
  EXPECT_EQ(catalogue.MidiOutDeviceNames.Count(), 0);
}

TEST(DeviceCatalogue, ListsDisplayNamesInIdOrderWithUnreadableEntriesEmpty) {
  VirtualMidiService midi;
  // The version's high byte is the major number and its low byte the minor, both shown in decimal:
  // 0x0203 reads 2.3 and 0x0A00 reads 10.0.
  midi.addInput("Keys In", 0x0100);
  midi.addOutput("Port A", 0x0203);
  midi.addOutput("Broken", 0x0100);
  midi.addOutput("Sampler B", 0x0A00);
  // Output 1 keeps its place as an empty name, so Sampler B stays at index 2.
  midi.outputFaults(1).capsUnreadable = true;
  const TDeviceCatalogue catalogue(midi);
  EXPECT_EQ(catalogue.MidiInDeviceNames.Items(), (std::vector<QString>{"Keys In (1.0)"}));
  EXPECT_EQ(catalogue.MidiOutDeviceCount, 3);
  EXPECT_EQ(catalogue.MidiOutDeviceNames.Items(),
            (std::vector<QString>{"Port A (2.3)", "", "Sampler B (10.0)"}));
}

TEST(DeviceCatalogue, NamesAreTakenWholeUpToTheirFirstNul) {
  const std::string longName = "A product name longer than thirty-two characters";
  EXPECT_EQ(DeviceDisplayName({longName, 0x0100}), QString::fromStdString(longName) + " (1.0)");
  // The explicit length 8 carries the text past its NUL into the string.
  EXPECT_EQ(DeviceDisplayName({std::string("Cut\0here", 8), 0x0000}), "Cut (0.0)");
  EXPECT_EQ(DeviceDisplayName({"Max", 0xFFFF}), "Max (255.255)");
}

TEST(DeviceCatalogue, EqualNamesAreBothListedAndALookupFindsTheLowerId) {
  VirtualMidiService midi;
  midi.addOutput("Twin", 0x0100);
  midi.addOutput("Twin", 0x0100);
  const TDeviceCatalogue catalogue(midi);
  EXPECT_EQ(catalogue.MidiOutDeviceNames.Count(), 2);
  EXPECT_EQ(catalogue.MidiOutDeviceNames.IndexOf("twin (1.0)"), 0);
}

}  // namespace
}  // namespace tarvello
