#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace tarvello {

// Turns SIGTERM and SIGINT into a call on the UI thread, so the program can close its main
// window and store its settings as Quit does. One per process.
class SignalBridge : public QObject {
 public:
  explicit SignalBridge(std::function<void()> onSignal);
  ~SignalBridge() override;

 private:
  std::function<void()> onSignal_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace tarvello
