// What an input may deliver: messages of any bytes, one after the other, each at a time. The
// same messages go through both input paths:
// - the ALSA path's InputDelivery, as RtMidi's callback hands them on (SysEx, or anything longer
//   than a short message, as system-exclusive data; the rest packed as a short message), to a
//   receiver that queues its buffer again from inside longData, as a port does;
// - the JACK path's FrameRouter, as events of a cycle, every channel routed to device A, no
//   delays, every port connected. With every channel on A the check holds whichever channel the
//   router takes a system message's low four bits for.
// Every message must come out once, whole and in order: from InputDelivery each as it went in
// (SysEx in pieces no longer than the buffer), from FrameRouter each complete message at its
// frame (SysEx to every port, a short message by its status's length to A).
//
// Input: a first byte that sets the receive buffer's length and the largest message a port
// carries, then messages, each as [length][frames since the one before][length bytes].

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/FrameRouter.h"
#include "platform/CycleRouting.h"
#include "platform/InputDelivery.h"
#include "platform/MidiService.h"

namespace {

using namespace tarvello;
using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%s%02X", text.empty() ? "" : " ", byte);
    text += digits;
  }
  return text;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "input_fuzz: %s\n", what.c_str());
  std::abort();
}

struct Message {
  std::uint64_t frame;
  Bytes bytes;
};

Bytes unpack(std::uint32_t message, std::size_t length) {
  Bytes bytes;
  for (std::size_t i = 0; i < length; ++i)
    bytes.push_back(static_cast<std::uint8_t>(message >> (8 * i)));
  return bytes;
}

// ---- The ALSA path ----

// What the receiver was handed: a short message, or one piece of system-exclusive data.
struct Handed {
  bool piece;
  std::uint32_t message;
  Bytes bytes;
};

class Receiver final : public MidiInputReceiver {
 public:
  static constexpr std::uint32_t kMaxBuffer = 64;

  // Queues the receive buffer, bufferLength bytes of it, and forgets what was handed on.
  void queue(InputDelivery& delivery, std::uint32_t bufferLength) {
    delivery_ = &delivery;
    handed.clear();
    slot_ = {buffer_.data(), std::min(bufferLength, kMaxBuffer)};
    delivery.addBuffer(&slot_);
  }

  void shortData(MidiHandle, std::uint32_t message) override {
    handed.push_back({false, message, {}});
  }
  void longData(MidiHandle, SysExBuffer* slot) override {
    if (slot != &slot_) fail("LongData with a buffer that was not queued");
    if (slot->filled == 0 || slot->filled > slot->size)
      fail("a piece of " + std::to_string(slot->filled) + " bytes in a buffer of " +
           std::to_string(slot->size));
    handed.push_back({true, 0, Bytes(slot->data, slot->data + slot->filled)});
    slot->filled = 0;
    delivery_->addBuffer(slot);
  }

  std::vector<Handed> handed;  // written on the reader thread, read once it has delivered

 private:
  Bytes buffer_ = Bytes(kMaxBuffer);
  SysExBuffer slot_{};
  InputDelivery* delivery_ = nullptr;
};

void checkInputDelivery(const std::vector<Message>& messages, std::uint32_t bufferLength) {
  // One input for the whole run: its reader thread and ring cost more than an input. Each input
  // leaves nothing waiting, as every piece is handed on before the next input.
  static Receiver receiver;
  static InputDelivery delivery(receiver, newMidiHandle());
  receiver.queue(delivery, bufferLength);
  delivery.start();

  // What RtMidi's callback hands on, and what must come out of it.
  std::vector<Handed> expected;
  std::size_t unread = 0;
  for (const Message& message : messages) {
    const Bytes& bytes = message.bytes;
    if (bytes.empty()) continue;
    if (bytes[0] == 0xF0 || bytes.size() > 3) {
      delivery.receiveSysEx(bytes);
      expected.push_back({true, 0, bytes});
    } else {
      std::uint32_t packed = 0;
      for (std::size_t i = 0; i < bytes.size(); ++i)
        packed |= std::uint32_t{bytes[i]} << (8 * i);
      delivery.receiveShort(packed);
      expected.push_back({false, packed, {}});
    }
    // The ring holds 64 KB; a burst beyond it is dropped by design, so the test lets the
    // reader catch up well before that.
    unread += bytes.size() + 8;
    if (unread > 16384) {
      delivery.waitUntilDelivered();
      unread = 0;
    }
  }
  delivery.waitUntilDelivered();

  std::size_t at = 0;
  for (const Handed& message : expected) {
    if (!message.piece) {
      if (at == receiver.handed.size() || receiver.handed[at].piece ||
          receiver.handed[at].message != message.message) {
        fail("short message " + hex(unpack(message.message, 3)) + " not handed on in its place");
      }
      ++at;
      continue;
    }
    Bytes gathered;
    while (gathered.size() < message.bytes.size() && at < receiver.handed.size() &&
           receiver.handed[at].piece) {
      const Bytes& piece = receiver.handed[at++].bytes;
      gathered.insert(gathered.end(), piece.begin(), piece.end());
    }
    if (gathered != message.bytes)
      fail("SysEx " + hex(message.bytes) + " handed on as " + hex(gathered));
  }
  if (at != receiver.handed.size()) fail("more handed on than was received");
}

// ---- The JACK path ----

constexpr MidiHandle kPortA = 11, kPortB = 12;
constexpr std::uint32_t kFrames = 256;

// A cycle whose outputs record what is written, holding the router to the cycle's rules.
class Cycle final : public MidiCycle {
 public:
  std::uint32_t inputCount() const override { return static_cast<std::uint32_t>(inputs.size()); }
  Event input(std::uint32_t index) const override {
    const Message& message = *inputs.at(index);
    return {static_cast<std::uint32_t>(message.frame - startFrame), message.bytes.data(),
            message.bytes.size()};
  }
  PortState outputState(MidiHandle output) const override {
    return written.count(output) != 0 ? PortState::Connected : PortState::None;
  }
  bool write(MidiHandle output, std::uint32_t frame, const std::uint8_t* data,
             std::size_t size) override {
    const auto port = written.find(output);
    if (port == written.end()) fail("written to a port that is not there");
    if (frame >= frames) fail("written beyond the cycle");
    if (!port->second.empty() && startFrame + frame < port->second.back().frame)
      fail("written at a frame before the last one");
    if (size > largest) return false;
    port->second.push_back({startFrame + frame, Bytes(data, data + size)});
    return true;
  }
  std::size_t largestMessage() const override { return largest; }

  std::vector<const Message*> inputs;
  std::map<MidiHandle, std::vector<Message>> written{{kPortA, {}}, {kPortB, {}}};
  std::size_t largest = 0;
};

std::string describe(const std::vector<Message>& messages) {
  std::string text;
  for (const Message& message : messages)
    text += "\n  " + std::to_string(message.frame) + ": " + hex(message.bytes);
  return text;
}

void checkFrameRouter(const std::vector<Message>& played, std::size_t largest) {
  // One router for the whole run: making its queues costs more than routing an input. Every
  // input starts at a later cycle, and leaves nothing queued; the notes it leaves down were
  // routed to device A, where their ends go too.
  static FrameRouter router;
  static std::uint64_t start = [] {
    RoutingPlan plan;
    plan.routes.fill(0);
    plan.ports = {kPortA, kPortB};
    plan.delayMs = {0, 0};
    router.publish(plan);
    return std::uint64_t{0};
  }();
  std::vector<Message> messages = played;
  for (Message& message : messages)
    message.frame += start;
  // A Tune Request last ends a SysEx left unfinished, which the next input must not continue.
  messages.push_back({messages.empty() ? start : messages.back().frame, {0xF6}});

  Cycle cycle;
  cycle.frames = kFrames;
  cycle.sampleRate = 48000;
  cycle.largest = largest;

  // A JACK event is one message, but for a SysEx that comes in pieces: an F0 event without an
  // F7 at its end begins it, events of data bytes (real-time bytes among them) continue it, and
  // the one with the F7 ends it; it is routed whole at that event's frame. A status byte before
  // the end drops it whole. A stray end of exclusive or data byte, or a short message cut off,
  // is not a message.
  std::map<MidiHandle, std::vector<Message>> expected{{kPortA, {}}, {kPortB, {}}};
  std::size_t firstTooLarge = 0;
  auto sysEx = [&](std::uint64_t frame, const Bytes& bytes) {
    if (bytes.size() > largest) {
      if (firstTooLarge == 0) firstTooLarge = bytes.size();
      return;
    }
    expected[kPortA].push_back({frame, bytes});
    expected[kPortB].push_back({frame, bytes});
  };
  std::optional<Bytes> joined;  // a SysEx under way
  // Adds bytes[from..] to the SysEx under way, up to its end, which routes it.
  auto join = [&](const Message& message, std::size_t from) {
    for (std::size_t index = from; index < message.bytes.size() && joined; ++index) {
      const std::uint8_t byte = message.bytes[index];
      if (byte >= 0x80 && byte < 0xF8 && byte != 0xF7) {
        joined.reset();
        return;
      }
      joined->push_back(byte);
      if (byte == 0xF7) {
        sysEx(message.frame, *joined);
        joined.reset();
      }
    }
  };
  for (const Message& message : messages) {
    const Bytes& bytes = message.bytes;
    if (bytes.empty()) continue;
    const bool realTime = bytes[0] >= 0xF8;
    if (joined && !realTime && bytes[0] != 0xF0) {
      if (bytes[0] < 0x80 || bytes[0] == 0xF7) {
        join(message, 0);
        continue;
      }
      joined.reset();
    }
    if (bytes[0] == 0xF0) {
      joined.reset();
      if (bytes.back() == 0xF7) {
        sysEx(message.frame, bytes);
      } else {
        joined = Bytes{0xF0};
        join(message, 1);
      }
      continue;
    }
    const auto length = static_cast<std::size_t>(shortMessageLength(bytes[0]));
    if (bytes[0] == 0xF7 || length == 0 || bytes.size() < length) continue;
    expected[kPortA].push_back({message.frame, Bytes(bytes.begin(), bytes.begin() + length)});
  }

  std::size_t next = 0;
  const std::uint64_t last = messages.empty() ? start : messages.back().frame;
  for (cycle.startFrame = start; cycle.startFrame <= last + kFrames; cycle.startFrame += kFrames) {
    cycle.inputs.clear();
    for (; next < messages.size() && messages[next].frame < cycle.startFrame + kFrames; ++next)
      cycle.inputs.push_back(&messages[next]);
    router.process(cycle);
  }

  for (const MidiHandle port : {kPortA, kPortB}) {
    const auto& out = cycle.written[port];
    const auto& want = expected[port];
    const bool same = out.size() == want.size() &&
                      std::equal(out.begin(), out.end(), want.begin(), [](auto& a, auto& b) {
                        return a.frame == b.frame && a.bytes == b.bytes;
                      });
    if (!same) {
      fail("port " + std::to_string(port) + " wrote" + describe(out) + "\nexpected" +
           describe(want));
    }
  }
  start = cycle.startFrame;
  if (router.takeTooLarge() != firstTooLarge) fail("a SysEx too large was not reported");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The receive buffer: 1 to 64 bytes, so that SysEx goes in many pieces; the largest message
  // a port carries: 3 to 1026 bytes.
  const std::uint32_t bufferLength = 1 + (data[0] & 0x3F);
  const std::size_t largest = 3 + (static_cast<std::size_t>(data[0]) << 2);
  std::vector<Message> messages;
  std::uint64_t frame = 0;
  for (std::size_t at = 1; at + 2 <= size;) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 2);
    frame += data[at + 1];
    messages.push_back({frame, Bytes(data + at + 2, data + at + 2 + length)});
    at += 2 + length;
  }
  checkInputDelivery(messages, bufferLength);
  checkFrameRouter(messages, largest);
  return 0;
}
