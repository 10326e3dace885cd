#include <gtest/gtest.h>

#include <QByteArray>

#include "TestSupport.h"
#include "platform/InputDelivery.h"

namespace tarvello {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

std::string hex(const std::uint8_t* bytes, std::size_t length) {
  return QByteArray(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(length))
      .toHex(' ')
      .toUpper()
      .toStdString();
}

// Writes down what it is handed, and leaves queueing the buffer again to the test: a port
// that queues it late.
class Receiver : public MidiInputReceiver {
 public:
  void shortData(MidiHandle, std::uint32_t message) override {
    const Bytes bytes = {static_cast<std::uint8_t>(message),
                         static_cast<std::uint8_t>(message >> 8),
                         static_cast<std::uint8_t>(message >> 16)};
    const auto length = static_cast<std::size_t>(shortMessageLength(bytes[0]));
    lines.add("short " + hex(bytes.data(), length));
  }
  void longData(MidiHandle, SysExBuffer* slot) override {
    lines.add("long " + hex(slot->data, slot->filled));
  }

  test::Recorder lines;
};

// What arrives in one order reaches the receiver in that order, though SysEx goes in pieces
// of the receive buffer's length (4 bytes here), each waiting until the buffer is queued
// again. Each step plays messages into the input, or queues the buffer again, or resets the
// input and then queues it; after it the receiver has been handed exactly what the step says.
TEST(InputDelivery, HandsOnInArrivalOrderAcrossABufferQueuedLate) {
  enum Action { kPlay, kQueue, kResetAndQueue };
  struct Step {
    Action action;
    std::vector<Bytes> messages;  // played
    Lines then;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a note behind a SysEx waits for its last piece",
       {{kPlay, {{0xF0, 0x41, 0x10, 0x42, 0x12, 0xF7}, {0x90, 0x3C, 0x40}}, {"long F0 41 10 42"}},
        {kQueue, {}, {"long 12 F7", "short 90 3C 40"}},
        {kPlay, {{0x80, 0x3C, 0x00}}, {"short 80 3C 00"}}}},
      {"notes between SysEx messages keep their places",
       {{kPlay,
         {{0x90, 0x3C, 0x40},
          {0xF0, 0x01, 0xF7},
          {0xC0, 0x05},
          {0xF0, 0x02, 0xF7},
          {0x90, 0x3E, 0x40}},
         {"short 90 3C 40", "long F0 01 F7", "short C0 05"}},
        {kPlay, {{0xF8}}, {}},
        {kQueue, {}, {"long F0 02 F7", "short 90 3E 40", "short F8"}},
        {kPlay, {{0xF0, 0x03, 0xF7}, {0xF8}}, {}},
        {kQueue, {}, {"long F0 03 F7", "short F8"}},
        {kPlay, {{0x80, 0x3E, 0x00}}, {"short 80 3E 00"}}}},
      {"a reset drops the notes that wait with the SysEx",
       {{kPlay, {{0xF0, 0x41, 0x10, 0x42, 0x12, 0xF7}, {0x90, 0x3C, 0x40}}, {"long F0 41 10 42"}},
        {kResetAndQueue, {}, {}},
        {kPlay, {{0x90, 0x3E, 0x40}}, {"short 90 3E 40"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver receiver;
    InputDelivery delivery(receiver, newMidiHandle());
    std::uint8_t buffer[4];
    SysExBuffer slot{buffer, sizeof buffer};
    delivery.addBuffer(&slot);
    delivery.start();
    for (const Step& step : c.steps) {
      Lines handed;
      if (step.action == kPlay) {
        for (const Bytes& message : step.messages) {
          if (message[0] == 0xF0) {
            delivery.receiveSysEx(message);
            continue;
          }
          std::uint32_t packed = 0;
          for (std::size_t i = 0; i < message.size(); ++i)
            packed |= std::uint32_t{message[i]} << (8 * i);
          delivery.receiveShort(packed);
        }
        delivery.waitUntilDelivered();
        handed = receiver.lines.take();
      } else {
        if (step.action == kResetAndQueue) delivery.reset();
        delivery.addBuffer(&slot);
        // What waited for the buffer goes on the reader's thread; anything beyond the step's
        // lines shows in the next step.
        test::waitFor([&] {
          for (std::string& line : receiver.lines.take())
            handed.push_back(std::move(line));
          return handed.size() >= step.then.size();
        });
      }
      EXPECT_EQ(handed, step.then);
    }
  }
}

}  // namespace
}  // namespace tarvello
