#pragma once

#include <QString>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace tarvello::test {

// A JACK client with one MIDI input port "in" and one MIDI output port "out", standing in for
// a synthesizer or a keyboard. Only a server that already runs is used.
class JackPeer {
 public:
  // The client is named name-<process id>: a client of an earlier test may still be leaving
  // the server, and JACK would rename a second client of the same name.
  explicit JackPeer(const std::string& name);
  ~JackPeer();
  JackPeer(const JackPeer&) = delete;
  JackPeer& operator=(const JackPeer&) = delete;

  bool ok() const { return client_ != nullptr; }
  std::string inName() const;
  std::string outName() const;
  // The names the program shows for the two ports: "client:port (1.0)".
  QString inDevice() const;
  QString outDevice() const;
  // The same for a peer of this name that does not exist yet.
  static QString inDeviceOf(const std::string& name);
  static QString outDeviceOf(const std::string& name);

  // Plays one message from "out" in the next period.
  void send(const std::vector<std::uint8_t>& bytes);
  // Plays the messages from "out" in one period, in this order (as far as its buffer holds).
  void sendTogether(const std::vector<std::vector<std::uint8_t>>& messages);
  // "out" vanishes and comes back under its name: a new port, which has none of the old one's
  // connections; "in" loses its connections too. What is sent meanwhile waits for "out".
  void replaceOut();
  // The ports "out" is connected to.
  std::vector<std::string> outConnections();
  // Connects "out" to another client's input port, as a patchbay does, and returns once the
  // server has reported the connection (at most 2 s): what is sent after it reaches the port.
  void connectOut(const std::string& port);
  // The messages "in" received so far, each with the time it arrived.
  struct Received {
    std::vector<std::uint8_t> bytes;
    std::uint64_t microseconds;  // JACK's clock
  };
  std::vector<Received> received();
  std::size_t receivedCount();
  // Whether "in" received these bytes, as one message, so far.
  bool got(const std::vector<std::uint8_t>& bytes);
  // The messages played from "out" so far, each with the time it left.
  std::vector<Received> played();
  static std::uint64_t now();
  // The server's period in milliseconds.
  double periodMs() const;
  // When the server reported an xrun (a period it did not finish in time), on JACK's clock.
  std::vector<std::uint64_t> xruns();

 private:
  static int process(std::uint32_t frames, void* self);
  static int xrun(void* self);
  // Runs on a thread of the server library's, never the process thread.
  static void portConnect(std::uint32_t a, std::uint32_t b, int connect, void* self);
  // Moves what the process thread has recorded since into the test's history; under
  // historyMutex_.
  void collect();

  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;  // written by the test under mutex_, null while it is replaced
  // Between the test and JACK's process thread, held only for short moves: a process callback
  // that waits for a test thread copying thousands of messages misses its cycle, and the
  // server drops what it should have received.
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> toSend_;
  std::vector<Received> arrived_;  // since the last collect
  std::vector<Received> left_;     // since the last collect
  std::vector<std::uint64_t> xruns_;
  std::string awaitedIn_;  // the port connectOut waits for, under mutex_
  bool awaitedLinked_ = false;
  std::condition_variable linked_;

  // The test's, under historyMutex_.
  std::mutex historyMutex_;
  std::vector<Received> received_;
  std::vector<Received> played_;
  std::vector<Received> spareArrived_;  // emptied, keeping their room for the process thread
  std::vector<Received> spareLeft_;
};

}  // namespace tarvello::test
