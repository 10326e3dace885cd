#include "TarvelloFrm.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>

#include "Engine.h"
#include "ErrorReport.h"
#include "ProfileFile.h"

namespace tarvello {
namespace {

const QString kSection = QStringLiteral("Tarvello");
const QString kFontSection = QStringLiteral("Font");

QString stateName(TMidiIOState state) {
  switch (state) {
    case msOpening:
      return QStringLiteral("opening");
    case msOpened:
      return QStringLiteral("open");
    case msClosing:
      return QStringLiteral("closing");
    default:
      return QStringLiteral("closed");
  }
}

}  // namespace

TTarvelloForm::TTarvelloForm(TTarvelloEngine& engine, QString iniFileName)
    : engine_(engine), iniFileName_(std::move(iniFileName)) {
  FormCreate();
}

TTarvelloForm::~TTarvelloForm() {
  FormDestroy();
}

void TTarvelloForm::FormCreate() {
  setWindowTitle(QStringLiteral("Tarvello"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  uiFont_.Name = QApplication::font().family();
  uiFont_.Size = QApplication::font().pointSize();

  devicesLabel_ = new QLabel(this);
  devicesLabel_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(devicesLabel_);

  LoadPosition();
  engine_.OnMidiInStateChanged = [this](TTarvelloEngine*, TMidiIOState) { ShowDevices(); };
  engine_.OnOutputStateChanged = [this](TTarvelloEngine*, int, TMidiIOState) { ShowDevices(); };
  engine_.OnPresetIndexChanged = [this](TTarvelloEngine*, int) { ShowDevices(); };
  ShowDevices();

  firstIdle_ = connect(QAbstractEventDispatcher::instance(),
                       &QAbstractEventDispatcher::aboutToBlock, this, &TTarvelloForm::FirstIdle);
}

void TTarvelloForm::FirstIdle() {
  disconnect(firstIdle_);
  ReadFontFromIni(iniFileName_, kFontSection, uiFont_);
  ApplyFont();
  started_ = true;
  engine_.Start();
}

void TTarvelloForm::ApplyFont() {
  setFont(uiFont_.toQFont());
  if (const QColor color = uiFont_.textColor(); color.isValid()) {
    QPalette palette = this->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    setPalette(palette);
  }
}

void TTarvelloForm::ShowDevices() {
  QString text;
  const int input = engine_.MidiInDevice();
  text += QStringLiteral("Input: %1\n")
              .arg(input >= 0 ? stateName(engine_.MidiIn().State()) : QStringLiteral("none"));
  text += QStringLiteral("Preset: %1\n").arg(engine_.Presets().CurrentName());
  for (int i = 0; i < engine_.MidiOutCount(); ++i) {
    text += QStringLiteral("Output %1: %2\n").arg(i).arg(stateName(engine_.GetOutputState(i)));
  }
  devicesLabel_->setText(text);
}

void TTarvelloForm::FormDestroy() {
  try {
    WriteFontToIni(iniFileName_, kFontSection, uiFont_);
  } catch (const std::exception& error) {
    ReportError(error);
  }
  try {
    SavePosition();
  } catch (const std::exception& error) {
    ReportError(error);
  }
  engine_.OnMidiInDeviceChanged.clear();
  engine_.OnMidiInStateChanged.clear();
  engine_.OnOutputDelayChanged.clear();
  engine_.OnChannelDeviceChanged.clear();
  engine_.OnOutputStateChanged.clear();
  engine_.OnPresetIndexChanged.clear();
  engine_.OnPresetsChanged.clear();
  engine_.OnTimerIntervalChanged.clear();
}

void TTarvelloForm::LoadPosition() {
  const ProfileFile ini(iniFileName_);
  move(ini.readInteger(kSection, "Left", 0), ini.readInteger(kSection, "Top", 0));
}

void TTarvelloForm::SavePosition() {
  ProfileFile ini(iniFileName_);
  ini.writeInteger(kSection, "Left", x());
  ini.writeInteger(kSection, "Top", y());
  ini.commit();
}

}  // namespace tarvello
