#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CycleRouting.h"
#include "platform/MidiService.h"

class QObject;

namespace tarvello {

// One client on one server run, with its ports. Its callbacks come from JACK's threads: the
// process callback routes, the others only set flags, wake a waiting open and queue calls to
// the owner's thread.
class JackClient {
 public:
  static constexpr std::size_t kMaxOutputs = 256;
  // Inputs, one port each: "in" for the first, registered at the start; "in 2" and on as
  // they are opened.
  static constexpr std::size_t kMaxInputs = kInputSlots;

  struct Input {
    jack_port_t* port = nullptr;  // owner's thread; the first from start to the end
    std::string ownName;          // our port's whole name
    std::atomic<bool> running{false};
    void* buffer = nullptr;   // process thread, during a cycle
    std::uint32_t count = 0;  // its events this cycle
    std::uint32_t taken = 0;  // of them, handed to the router
  };

  struct Output {
    std::atomic<MidiHandle> handle{0};  // 0: free; set last, cleared first
    jack_port_t* port = nullptr;        // owner's thread, while handle is 0
    std::string device;                 // the device's port; owner's thread
    std::string ownName;                // our port's whole name; owner's thread
    std::atomic<bool> connected{false};
    std::string linkFault;  // why the link is missing, where JACK said; owner's thread
    std::atomic<std::uint32_t> delayMs{0};
    void* buffer = nullptr;  // process thread, during a cycle
  };

  // Frames go on from carriedFrame, where an earlier client's ended: a server started again
  // counts from 0, while what the router holds is due by the old count. look is queued to
  // context's thread, the owner's.
  JackClient(jack_client_t* client, QObject* context, std::function<void()> look,
             std::uint64_t carriedFrame);
  ~JackClient();
  JackClient(const JackClient&) = delete;
  JackClient& operator=(const JackClient&) = delete;

  // Where the last cycle ended, on our count.
  std::uint64_t endFrame() const { return endFrame_.load(); }

  bool start();

  jack_client_t* handle() const { return client_; }
  bool gone() const { return gone_; }
  // Whether libjack has called us within the last while.
  bool heardWithin(std::chrono::milliseconds span) const;

  const std::string& inputName() const { return inputs_[0].ownName; }
  jack_port_t* soundPort() const { return sound_; }
  const std::string& soundName() const { return soundName_; }
  std::uint64_t xruns() const { return xruns_.load(); }

  // The whole names of the server's ports of the type that have the flags.
  std::vector<std::string> ports(unsigned long flags,
                                 const char* type = JACK_DEFAULT_MIDI_TYPE) const;
  // Whether the client is an instance of ours: by its property, or, where the server keeps no
  // properties (PipeWire without a session manager's metadata), by the audio input only we have.
  bool isRouter(const std::string& clientName) const;

  void setRouter(CycleRouter* router) { router_.store(router); }
  void setProbe(CycleRouter* probe) { probe_.store(probe); }

  // Connects an audio output to our audio input, waiting for the connection as an open does.
  bool connectSound(const std::string& source);
  void disconnectSound(const std::string& source);

  // Waits until no cycle runs that may still use what was just taken away: a cycle that
  // starts after this reads the new state.
  void awaitCycle() const;

  // A handle names its output's place: handle % kMaxOutputs. Found without a search, on
  // every message the cycle writes.
  Output* output(MidiHandle handle) {
    Output& output = outputs_[handle % kMaxOutputs];
    return handle != 0 && output.handle.load(std::memory_order_acquire) == handle ? &output
                                                                                  : nullptr;
  }

  // Registers a port for the device and connects it; the handle of the output, or 0 when the
  // server refused the port.
  MidiHandle openOutput(const std::string& device);
  void closeOutput(Output& output);

  // Registers our port for an input past the first; false when the server refused it.
  bool openInputPort(std::size_t input);
  // Unregisters it, once no cycle uses it.
  void closeInputPort(std::size_t input);
  // Connects the device's port to one of our inputs; the connection may show only later. Why
  // it did not show, where JACK said; empty once it has.
  std::string connectInput(std::size_t input, const std::string& device);
  bool inputLinkedTo(std::size_t input, const std::string& device) const;
  void disconnectInput(std::size_t input, const std::string& device);
  void setInputRunning(std::size_t input, bool running) { inputs_[input].running.store(running); }

  // The names of the ports registered since the last call, those that are still there.
  std::vector<std::string> takeRegistered();

  // Whether each output's connection to its device shows now; true when one came or went.
  bool followConnections();

  // Each output port carries its delay on top of what reaches our input; our input, on top
  // of what the outputs' downstream adds, the smallest and largest of their delays. Has the
  // server pass a change on.
  void updateLatencies();

 private:
  class Cycle;

  static int process(jack_nframes_t frames, void* self);
  void process(jack_nframes_t frames);

  static int sampleRateChanged(jack_nframes_t rate, void* self);
  static void portRegistered(jack_port_id_t id, int registered, void* self);
  static void clientRegistered(const char*, int, void* self);
  static void portConnected(jack_port_id_t, jack_port_id_t, int, void* self);
  static void latency(jack_latency_callback_mode_t, void* self);
  static int xrun(void* self);
  static void shutdown(jack_status_t, const char*, void* self);

  void noteHeard();
  // Has the owner's thread look at the lists (or notice the server's going) soon.
  void tellOwner();

  // Waits a moment for a connection to show, looking again at every change of connections.
  template <typename Shown>
  void awaitConnection(Shown shown);

  jack_client_t* const client_;
  QObject* const context_;
  const std::function<void()> look_;
  std::array<Input, kMaxInputs> inputs_;
  jack_port_t* sound_ = nullptr;
  std::string soundName_;
  std::array<Output, kMaxOutputs> outputs_;
  // One past the last place of outputs_ whose port is registered; set on the owner's thread.
  std::atomic<std::size_t> outputsInUse_{0};
  std::atomic<CycleRouter*> router_{nullptr};
  std::atomic<CycleRouter*> probe_{nullptr};
  std::atomic<std::uint32_t> sampleRate_{48000};
  std::atomic<bool> inCycle_{false};
  std::atomic<std::uint64_t> xruns_{0};
  std::atomic<std::uint64_t> cycles_{0};
  const std::uint64_t carriedFrame_;
  jack_nframes_t lastStart_ = 0;  // process thread
  std::size_t lastInUse_ = 0;     // process thread: outputsInUse_ in the last cycle
  // Added to the server's 32-bit count: its wraps, and the frames carried on. Process thread.
  std::uint64_t wraps_ = 0;
  std::atomic<std::uint64_t> endFrame_{0};
  std::atomic<bool> gone_{false};
  std::atomic<bool> lookPending_{false};
  std::atomic<std::chrono::steady_clock::rep> lastHeard_{0};  // steady clock, any thread
  // An open waiting for its connection, woken by the connect callback.
  std::atomic<std::uint64_t> connectionChanges_{0};
  std::mutex waitMutex_;
  std::condition_variable connectionChanged_;
  std::mutex registeredMutex_;
  std::vector<jack_port_id_t> registered_;  // registeredMutex_
};

}  // namespace tarvello
