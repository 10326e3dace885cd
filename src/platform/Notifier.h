#pragma once

#include <functional>
#include <utility>

namespace tarvello {

// A single notification slot: one handler at a time, called only while one is assigned.
// By convention the first argument is the object that sends the notification.
template <typename... Args>
class Notifier {
 public:
  using Handler = std::function<void(Args...)>;

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  Notifier& operator=(Handler handler) {
    handler_ = std::move(handler);
    return *this;
  }
  void clear() { handler_ = nullptr; }
  bool assigned() const { return static_cast<bool>(handler_); }

  void operator()(Args... args) const {
    if (handler_) handler_(std::forward<Args>(args)...);
  }

 private:
  Handler handler_;
};

}  // namespace tarvello
