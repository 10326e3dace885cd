#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/OutgoingQueue.h"
#include "engine/OutputDevice.h"
#include "engine/RoutingRules.h"
#include "engine/SoundingRecord.h"
#include "midi/PeriodicTimer.h"
#include "platform/Clock.h"
#include "platform/Notifier.h"
#include "platform/RealTimeThread.h"
#include "platform/ThreadRole.h"

namespace tarvello {

// The message's way where the MIDI system has no cycle of its own (ALSA): each short message the
// input delivers is routed by its channel (notes and pedals end where they began, see
// SoundingRecord) and queued with its device's delay; the timer sends it when it comes due, or
// the input thread there and then when it is due at once. System-exclusive messages go at once
// to every output. Per device, messages leave in the order they arrived: a message is never due
// before the one queued for its device last, even when the device's delay was lowered between.
//
// A message that cannot be queued yet is held: one that arrived during start-up before its
// channel had a device, or one for a device whose port is still opening after a Program Change
// switched the routing to it. It goes on, with its delay counted from its arrival, once the port
// is open; later than kMaxLate it is dropped, unless it is a release.
//
// The owner (the engine) decides the routing on the window thread and hands it over through the
// window thread's methods; the ports are the owner's, the router only sends through them.
// guard_ keeps one insertion, one drain step and one change of the tables from overlapping, and
// the window thread takes it for nothing longer; drainMutex_ lets one drain run at a time.
class QueueRouter {
 public:
  QueueRouter(TimerService& timers, const Clock& clock);
  ~QueueRouter();
  QueueRouter(const QueueRouter&) = delete;
  QueueRouter& operator=(const QueueRouter&) = delete;

  // Input thread (the MIDI service's delivery): routes and queues each message as it arrives.
  // A Program Change on the chosen channel switches the routing here, for the very next message,
  // and goes on to onProgramChange.
  void routeShort(std::uint32_t msg);
  void routeLong(std::span<const std::uint8_t> bytes);

  // Timer thread: sends and frees every queued message that is due, on every tick and every
  // early wake; waits for a drain under way on another thread to end first.
  void processDueMessages();

  // Window thread: the routing tables, the ports and the timer, as the owner decides them.
  // Gives the next device a place in the tables; the port stays the caller's and outlives this.
  void addOutput(OutputDevice& port);
  void setOutputDelay(int device, std::uint32_t milliseconds);
  // The channel's messages go to the device from now on, unless a Program Change's routing
  // stands (see programChangeApplied); what was held and can go now goes first.
  void setChannelDevice(int channel, int device);
  // Every preset's routes by list position, for the Program Changes.
  void setPresetRoutes(std::vector<Routes> presetRoutes);
  // The preset the routing follows, unless a Program Change's routing stands.
  void setSelectedPreset(int position);
  // The MIDI channel (1 to 16; 0 is off) whose Program Changes select presets.
  void setProgramChangeChannel(int channel);
  // The window thread has applied a Program Change that switched the routing (its preset
  // selected, its ports opened). Once none is left to apply, the routing follows the window
  // thread's again: routes, and the preset at position. What waited for a port that did not
  // open goes as any message to it does.
  void programChangeApplied(const Routes& routes, int position);
  // Everything is loaded: a channel without a device now has none to wait for, and what
  // waited for one goes.
  void finishStart();
  // From now on messages due at once are sent from the input thread; the timer stays off.
  void beginSending();
  // Starts, or stops, sending and the timer; started, what came due meanwhile goes at once.
  void setRouting(bool routing);
  void setTimerInterval(int milliseconds);
  // True when notes or pedals still sound on the device, or messages of theirs wait for it: it
  // is then watched, and onSilent tells once they have all left.
  bool watchUntilSilent(int device);
  // Ends the watch of a device on which nothing sounds any more; false while something does.
  bool endWatchIfSilent(int device);
  // Drops every short message not yet sent, then sends every open output, on all 16 channels,
  // a Note Off for each note still down there or whose Note Off was dropped, and the
  // controllers of kPanicControllers; forgets what was sounding and every watch.
  void panic();

  const PeriodicTimer& timer() const { return timer_; }
  const OutgoingQueue& queue() const { return *queue_; }

  // Called on the window thread, handed over from the input thread and the drain.
  // A Program Change on the chosen channel selected the preset at position; rerouted: the
  // routing switched to it (see programChangeApplied).
  Notifier<QueueRouter*, int, bool> onProgramChange;
  // A watched device has nothing sounding left (see watchUntilSilent).
  Notifier<QueueRouter*, int> onSilent;

 private:
  friend class ShortMessage;
  friend class SysExMessage;

  // A message that cannot be queued yet.
  struct HeldMessage {
    Clock::time_point arrival;
    std::uint32_t msg;
    int device;  // where it goes; -1 while its channel has no device yet
    bool bound;  // to the device its note or pedal began on, rather than by its channel
  };
  // At most this many wait (reserved up front: holding allocates nothing on the input thread).
  static constexpr std::size_t kMaxHeld = 4096;
  // The due time of nothing queued: the clock's epoch, which no message is due at.
  static constexpr Clock::time_point kNotDue{};

  // Routes one short message that arrived at `arrival` on its way to `device` (the channel's
  // now) through the sounding record, and queues or holds what it sends. Under guard_;
  // returns the earliest due time queued and whether a message became first.
  void routeLocked(std::uint32_t msg, Clock::time_point arrival, int device, Clock::time_point& due,
                   bool& first);
  // Queues, or holds while its port cannot take it yet. Under guard_.
  void dispatchLocked(const HeldMessage& message, Clock::time_point& due, bool& first);
  void queueLocked(const HeldMessage& message, Clock::time_point& due, bool& first);
  bool mustHoldLocked(int device) const;
  // Queues what was held and can go now, in arrival order; drops what is late. Under guard_.
  void releaseHeldLocked(Clock::time_point now, Clock::time_point& due, bool& first);
  void releaseHeld();
  // After an insertion at `arrival`: sends at once what is due, or has the timer wake for a
  // new first. The clock is read once per message, on arrival.
  void scheduled(Clock::time_point due, bool first, Clock::time_point arrival);
  // Sends what is due, on whichever thread came upon it.
  void drain();
  // Asks the timer for a wake at `due`, as seen from `now`.
  void wakeAt(Clock::time_point due, Clock::time_point now);
  int soundingLocked(int device) const;

  // For the queued messages, as the drain sends them (under guard_).
  // The device a channel's messages are routed to now.
  int routedDevice(int channel) const { return routes_[static_cast<std::size_t>(channel)]; }
  OutputDevice& output(int device) const { return *outputs_[static_cast<std::size_t>(device)]; }
  int outputCount() const { return static_cast<int>(outputs_.size()); }
  Clock::time_point now() const { return clock_.now(); }
  // A message bound to the device its note began on has left, or been dropped.
  void soundingMessageLeft(int device);

  const Clock& clock_;
  // Between beginSending and setRouting(false): messages may be sent from the input thread and
  // the timer be woken early.
  std::atomic<bool> routing_{false};
  std::atomic<int> programChangeChannel_{0};

  // The tables, by device (grown by addOutput): written on the window thread under guard_,
  // read under guard_ on the input and timer threads.
  std::vector<OutputDevice*> outputs_;
  std::vector<std::chrono::milliseconds> delays_;
  std::vector<Clock::time_point> lastDue_;  // the due time of the message queued last
  std::vector<int> heldFor_;                // messages held
  // Messages queued for the device their note began on.
  std::vector<int> soundingQueued_;
  std::vector<bool> watched_;  // devices whose silence onSilent is to tell
  // The devices messages are routed to now, which a Program Change switches ahead of the
  // window thread, and every preset's by list position. guard_
  Routes routes_;
  std::vector<Routes> presetRoutes_;
  int routedPreset_ = -1;          // the preset routes_ follows; guard_
  int programChangesOpening_ = 0;  // rerouted, not yet applied by the window thread; guard_
  bool started_ = false;           // guard_

  std::vector<HeldMessage> held_;       // guard_
  std::vector<HeldMessage> releasing_;  // held_ while it is released; guard_
  SoundingRecord sounding_;             // guard_
  std::unique_ptr<OutgoingQueue> queue_;

  mutable RealTimeMutex guard_;  // the queue, the tables and held_
  RealTimeMutex drainMutex_;     // one drain at a time
  PeriodicTimer timer_;

  ThreadRole inputThread_;
  ThreadRole timerThread_;
  ThreadRole windowThread_;
  // Where the input thread and the drain hand the window thread what they came upon.
  QObject windowContext_;
};

}  // namespace tarvello
