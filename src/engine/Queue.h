#pragma once

#include <cstdint>
#include <unordered_map>

#include "Clock.h"

namespace tarvello {

// A node of the outgoing queue: a message due at DueTime, linked between its neighbours.
// Nodes are freed through Free(), which the sentinels refuse; deleting a node unlinks it.
class TMidiOutMessage {
 public:
  TMidiOutMessage(const TMidiOutMessage&) = delete;
  TMidiOutMessage& operator=(const TMidiOutMessage&) = delete;

  TMidiOutMessage* Next = nullptr;
  TMidiOutMessage* Prev = nullptr;
  TDateTime DueTime = 0;

  // Links node directly behind this one, which must have a successor.
  virtual void InsertAfter(TMidiOutMessage* node);
  // Links node directly ahead of this one, which must have a predecessor.
  virtual void InsertBefore(TMidiOutMessage* node);
  virtual void Send() = 0;
  // Unlinks and releases the node, the way the drain and Clear free messages.
  virtual void Free();

 protected:
  TMidiOutMessage() = default;
  virtual ~TMidiOutMessage();

 private:
  friend class TMidiOutMessageList;
  // The list's mark that points at this node, cleared when the node goes.
  TMidiOutMessage** mark_ = nullptr;
};

// The two sentinels: they can be neither sent nor freed; only their list releases them.
class TSingularNode : public TMidiOutMessage {
 public:
  void Send() override;
  void Free() override;

 protected:
  TSingularNode() = default;
  ~TSingularNode() override = default;

 private:
  friend class TMidiOutMessageList;
  void DestroySentinel() { delete this; }
};

// The head: due in the distant past; nothing goes before it.
class TPrimordialNode : public TSingularNode {
 public:
  void InsertBefore(TMidiOutMessage* node) override;

 private:
  friend class TMidiOutMessageList;
  TPrimordialNode() = default;
  ~TPrimordialNode() override = default;
};

// The tail: due about a hundred years after its creation; nothing goes after it.
class TTerminusNode : public TSingularNode {
 public:
  static constexpr double kLifetimeDays = 36524.22;
  void InsertAfter(TMidiOutMessage* node) override;

 private:
  friend class TMidiOutMessageList;
  explicit TTerminusNode(TDateTime now);
  ~TTerminusNode() override = default;
};

// The messages in due-time order between the two sentinels; equal due times keep the order
// of arrival. The list owns every message from its insertion until it is freed. It takes no
// lock: its owner keeps insertion and the drain apart.
class TMidiOutMessageList {
 public:
  explicit TMidiOutMessageList(TDateTime now);
  ~TMidiOutMessageList();
  TMidiOutMessageList(const TMidiOutMessageList&) = delete;
  TMidiOutMessageList& operator=(const TMidiOutMessageList&) = delete;

  TMidiOutMessage* Head() const { return head_; }
  TMidiOutMessage* Tail() const { return tail_; }
  // The message due first; the tail when the queue is empty.
  TMidiOutMessage* First() const { return head_->Next; }

  // Places message behind every message due at or before it, walking from the front.
  void Insert(TMidiOutMessage* message);
  // The same place, found from the message inserted last with the same delay: arrivals move
  // forward in time, so that one is due no later than this one, and neither is every message
  // ahead of it. A long delay then costs a few steps instead of a walk past the whole queue.
  void Insert(TMidiOutMessage* message, std::uint32_t delayMs);
  void Clear();

 private:
  TPrimordialNode* head_;
  TTerminusNode* tail_;
  // Per delay, the message inserted last with it, while it is still queued.
  std::unordered_map<std::uint32_t, TMidiOutMessage*> marks_;
};

}  // namespace tarvello
