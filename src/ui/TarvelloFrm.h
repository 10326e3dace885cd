#pragma once

#include <QMetaObject>
#include <QString>
#include <QWidget>

#include "UIFont.h"

class QLabel;

namespace tarvello {

class TTarvelloEngine;

// The main window. Closing it ends the program. At the first moment the event loop has
// nothing to do it applies the user's font and starts the engine.
class TTarvelloForm : public QWidget {
 public:
  static constexpr int kClientWidth = 768;
  static constexpr int kClientHeight = 376;

  TTarvelloForm(TTarvelloEngine& engine, QString iniFileName);
  ~TTarvelloForm() override;

  const UIFont& Font() const { return uiFont_; }
  bool Started() const { return started_; }

 private:
  void FormCreate();
  void FormDestroy();
  void FirstIdle();
  void ApplyFont();
  void LoadPosition();
  void SavePosition();
  void ShowDevices();

  TTarvelloEngine& engine_;
  const QString iniFileName_;
  UIFont uiFont_;
  bool started_ = false;
  QMetaObject::Connection firstIdle_;
  QLabel* devicesLabel_ = nullptr;
};

}  // namespace tarvello
