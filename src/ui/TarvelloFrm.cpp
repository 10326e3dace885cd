/*
 * Builds the main window and joins it to the engine in both directions. A choice in a list goes to
 * an engine setter, and the engine answers through the handlers assigned in FormCreate, which set
 * selections and lamps. Start-up runs in steps: the constructor builds the controls and assigns
 * the handlers, SetDialogs passes in the other windows, and FirstIdle reads the font, starts the
 * engine and begins lamp sampling. The destructor stores font and position and takes the handlers
 * back.
 */
#include "TarvelloFrm.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QStandardItemModel>

#include "EditPresetsDlg.h"
#include "Engine.h"
#include "ErrorReport.h"
#include "LED.h"
#include "OptionDlg.h"
#include "RenPresetDlg.h"
#include "TrafficLamps.h"
#include "VersionDlg.h"
#include "WindowSupport.h"

namespace tarvello {
namespace {

const QString kSection = QStringLiteral("Tarvello");
const QString kFontSection = QStringLiteral("Font");
constexpr int kShiftJisCharset = 128;

QGroupBox* makeGroupBox(QWidget* parent, const QString& caption, QRect geometry) {
  auto* box = new QGroupBox(caption, parent);
  box->setGeometry(geometry);
  return box;
}

// Makes a pick-only list that starts with nothing selected and is disabled when it has no names.
// PresetComboBox is made from an empty TNameList, so it stays disabled until FillPresetComboBox
// enables it.
QComboBox* makeList(QWidget* parent, QRect geometry, const TNameList& items) {
  auto* list = new QComboBox(parent);
  list->setGeometry(geometry);
  list->setEditable(false);
  list->setAttribute(Qt::WA_InputMethodEnabled, false);
  for (const QString& item : items.Items())
    list->addItem(item);
  // Adding the first item to an empty combo box selects it, so the selection is cleared after
  // filling.
  list->setCurrentIndex(-1);
  list->setEnabled(items.Count() > 0);
  return list;
}

QPushButton* makeButton(QWidget* parent, const QString& caption, QRect geometry) {
  auto* button = new QPushButton(caption, parent);
  button->setGeometry(geometry);
  return button;
}

QLabel* makeLabel(QWidget* parent, const QString& text, QPoint at) {
  auto* label = new QLabel(text, parent);
  label->move(at);
  label->adjustSize();
  return label;
}

}  // namespace

UIFont TTarvelloForm::DesignedFont() {
  UIFont font;
  font.Name = QStringLiteral("MS UI Gothic");
  font.Size = 9;  // 12 pixels at 96 dots per inch
  font.Charset = kShiftJisCharset;
  return font;
}

// Members are initialised in the order of their declaration, which puts each group box before the
// controls that take it as their parent. FormCreate runs in the body because it needs engine_,
// catalogue_ and iniFileName_, which come last.
TTarvelloForm::TTarvelloForm(TTarvelloEngine& engine, const TDeviceCatalogue& catalogue,
                             QString iniFileName)
    : MidiInGroupBox(makeGroupBox(this, " MIDI IN ", {8, 8, 352, 48})),
      MidiInComboBox(makeList(MidiInGroupBox, {16, 16, 328, 20}, catalogue.MidiInDeviceNames)),
      OptionGroupBox(makeGroupBox(this, " Option ", {368, 8, 64, 48})),
      OptionSetupButton(makeButton(OptionGroupBox, "Setup", {8, 16, 48, 24})),
      PresetGroupBox(makeGroupBox(this, " Preset ", {440, 8, 320, 48})),
      PresetComboBox(makeList(PresetGroupBox, {8, 16, 264, 20}, TNameList())),
      EditPresetButton(makeButton(PresetGroupBox, "Edit", {272, 16, 40, 24})),
      MidiOutGroupBox(makeGroupBox(this, " MIDI OUT ", {8, 64, 752, 304})),
      TarvelloPopupMenu(new QMenu(this)),
      engine_(engine),
      catalogue_(catalogue),
      iniFileName_(std::move(iniFileName)) {
  FormCreate();
}

TTarvelloForm::~TTarvelloForm() {
  FormDestroy();
}

// Keeps a copy of the pointers; a null one is allowed and is checked for at every use. This has to
// happen before FirstIdle, which runs once and is where the option dialog gets its font handler.
void TTarvelloForm::SetDialogs(const TarvelloDialogs& dialogs) {
  dialogs_ = dialogs;
  for (QWidget* dialog : std::initializer_list<QWidget*>{
           dialogs.EditPresetsDialog, dialogs.OptionDialog, dialogs.RenamePresetDialog}) {
    if (dialog != nullptr) PlaceOver(*dialog, *this);
  }
  if (dialogs.VersionDialog != nullptr) PlaceOnFirstShow(*dialogs.VersionDialog, *this);
}

void TTarvelloForm::FormCreate() {
  setWindowTitle(QStringLiteral("Tarvello"));
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  // uiFont_ holds the designed font until FirstIdle reads the user's. It is applied before the
  // labels are made, because makeLabel fits each one to its text at once.
  uiFont_ = DesignedFont();
  ApplyWindowFont(*this, uiFont_);

  // The second pair of captions stands 376 pixels to the right of the first, the same step
  // CreateChannelRows uses between its two columns.
  makeLabel(MidiOutGroupBox, "Ch.", {8, 16});
  auto* device1 = makeLabel(MidiOutGroupBox, "Device", {32, 16});
  makeLabel(MidiOutGroupBox, "Ch.", {384, 16});
  auto* device2 = makeLabel(MidiOutGroupBox, "Device", {408, 16});
  for (QLabel* device : {device1, device2}) {
    device->setFixedSize(336, 23);
    device->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  }
  CreateChannelRows();
  CreateCommands();
  setTabOrder(MidiInComboBox, OptionSetupButton);
  setTabOrder(OptionSetupButton, PresetComboBox);
  setTabOrder(PresetComboBox, EditPresetButton);
  // The channel lists follow in screen order, so Tab reaches channel index 9 last and not between
  // 8 and 10.
  QWidget* previous = EditPresetButton;
  for (int row = 0; row < kChannels; ++row) {
    setTabOrder(previous, ChannelComboBoxes[ChannelOrder[row]]);
    previous = ChannelComboBoxes[ChannelOrder[row]];
  }

  // activated is emitted for a choice by the user and not for setCurrentIndex. A selection set by
  // an engine handler therefore does not return to the engine as a new choice; currentIndexChanged
  // would send it back.
  connect(MidiInComboBox, &QComboBox::activated, this, &TTarvelloForm::MidiInComboBoxChange);
  connect(PresetComboBox, &QComboBox::activated, this, &TTarvelloForm::PresetComboBoxChange);
  connect(OptionSetupButton, &QPushButton::clicked, this, &TTarvelloForm::OptionSetupButtonClick);
  connect(EditPresetButton, &QPushButton::clicked, this, &TTarvelloForm::EditPresetButtonClick);

  LoadWindowPosition(*this, iniFileName_, kSection);
  // The presets are read directly here, since the handlers below hear only of changes made after
  // they are assigned.
  FillPresetComboBox(engine_.Presets());

  // These handlers capture this, so each one assigned here has to be cleared in FormDestroy as
  // well.
  engine_.OnMidiInDeviceChanged = [this](TTarvelloEngine*, int i) { EngineMidiInDeviceChanged(i); };
  engine_.OnMidiInStateChanged = [this](TTarvelloEngine*, TMidiIOState s) {
    EngineMidiInStateChanged(s);
  };
  engine_.OnOutputDelayChanged = [this](TTarvelloEngine*, int i, std::uint32_t ms) {
    EngineOutputDelayChanged(i, ms);
  };
  engine_.OnChannelDeviceChanged = [this](TTarvelloEngine*, int c, int i) {
    EngineChannelDeviceChanged(c, i);
  };
  engine_.OnOutputStateChanged = [this](TTarvelloEngine*, int i, TMidiIOState s) {
    EngineOutputStateChanged(i, s);
  };
  engine_.OnPresetIndexChanged = [this](TTarvelloEngine*, int i) { EnginePresetIndexChanged(i); };
  engine_.OnPresetsChanged = [this](TTarvelloEngine*, TPresets* p) { EnginePresetsChanged(p); };
  engine_.OnTimerIntervalChanged = [this](TTarvelloEngine*, int i) {
    EngineTimerIntervalChanged(i);
  };
  engine_.OnDevicesChanged = [this](TTarvelloEngine*) { EngineDevicesChanged(); };
  engine_.OnProgramChangeChannelChanged = [this](TTarvelloEngine*, int channel) {
    if (dialogs_.OptionDialog != nullptr) {
      dialogs_.OptionDialog->SetProgramChangeChannelPosition(channel);
    }
  };

  // FirstIdle runs as the next event once the loop is idle, not inside the dispatcher's own
  // call: the lamps it repaints let events run, and a quit requested from one of those (a
  // SIGTERM during start-up) must reach the loop rather than a wake-up the dispatcher has
  // already spent.
  firstIdle_ = connect(
      QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this, [this] {
        // aboutToBlock comes before every wait of the event loop. Without the disconnect each wait
        // would queue another FirstIdle, and with it another engine start and another lamp
        // sampler.
        disconnect(firstIdle_);
        QMetaObject::invokeMethod(this, &TTarvelloForm::FirstIdle, Qt::QueuedConnection);
      });
}

// Places 16 rows in two columns of eight. The position and label text follow the row, but the
// arrays are filled by channel index. Row 9, for example, has x = 376 and y = 32, shows "J" and
// belongs to channel 10, so its list stands at 416, 72 and is stored in ChannelComboBoxes[10]. Row
// 15 shows "Z" and belongs to channel 9.
void TTarvelloForm::CreateChannelRows() {
  MidiInLED = new TLED(MidiInGroupBox);
  MidiInLED->move(8, 17);
  for (int row = 0; row < kChannels; ++row) {
    const int channel = ChannelOrder[row];
    const int x = (row / 8) * 376;
    const int y = (row % 8) * 32;
    ChannelLabels[channel] = makeLabel(MidiOutGroupBox, ChannelLabelTexts[row], {x + 8, y + 43});
    ChannelLEDs[channel] = new TLED(MidiOutGroupBox);
    ChannelLEDs[channel]->move(x + 32, y + 41);
    QComboBox* list =
        makeList(MidiOutGroupBox, {x + 40, y + 40, 328, 20}, catalogue_.MidiOutDeviceNames);
    list->setProperty("Tag", channel);
    connect(list, &QComboBox::activated, this, [this, list] { ChannelComboBoxChange(list); });
    ChannelComboBoxes[channel] = list;
  }
}

// Each command is one QAction shared by the popup menu and the window, so a menu choice and its
// shortcut end in the same handler. The button handlers for options and presets are reused here.
void TTarvelloForm::CreateCommands() {
  auto add = [this](const QString& caption, const QKeySequence& shortcut, auto handler) {
    QAction* action = TarvelloPopupMenu->addAction(caption);
    action->setShortcut(shortcut);
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);  // its shortcut acts while any control of the window has the focus
    connect(action, &QAction::triggered, this, handler);
    return action;
  };
  OptionSetupCommand =
      add("Option ...", QKeySequence("Ctrl+O"), &TTarvelloForm::OptionSetupButtonClick);
  PresetEditCommand =
      add("Preset ...", QKeySequence("Ctrl+P"), &TTarvelloForm::EditPresetButtonClick);
  TarvelloPopupMenu->addSeparator();
  ReopenCommand = add("Reopen", QKeySequence("Ctrl+R"), &TTarvelloForm::ReopenCommandClick);
  PanicCommand = add("Panic", QKeySequence("Ctrl+K"), &TTarvelloForm::PanicCommandClick);
  // A stuck note is stopped from whichever of the program's windows has the focus.
  PanicCommand->setShortcutContext(Qt::ApplicationShortcut);
  TarvelloPopupMenu->addSeparator();
  VersionCommand =
      add("Version ...", QKeySequence(Qt::Key_F1), &TTarvelloForm::VersionCommandClick);
  TarvelloPopupMenu->addSeparator();
  MinimizeCommand = add("Minimize", QKeySequence("Ctrl+Z"), &TTarvelloForm::MinimizeCommandClick);
  QuitCommand = add("Quit", QKeySequence("Ctrl+Q"), &TTarvelloForm::QuitCommandClick);
}

// popup returns at once; the chosen command arrives later through its action's triggered signal.
void TTarvelloForm::contextMenuEvent(QContextMenuEvent* event) {
  TarvelloPopupMenu->popup(event->globalPos());
}

void TTarvelloForm::closeEvent(QCloseEvent* event) {
  // Every other window closes first, a modal one's own event loop with it: an open dialog
  // must not keep the program, and its routing, alive without a main window.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    // This window is left out because it is already closing.
    if (window != this && window->isVisible()) window->close();
  }
  QWidget::closeEvent(event);
  QCoreApplication::quit();  // nothing when no event loop runs
}

// Runs once, after the event loop has first become idle. The option dialog gets the designed font
// before its handler is set, so that call cannot come back through OptionFontChanged. The user's
// font is then read and applied everywhere.
void TTarvelloForm::FirstIdle() {
  if (dialogs_.OptionDialog != nullptr) {
    dialogs_.OptionDialog->ApplyFont(uiFont_);
    dialogs_.OptionDialog->OnFontChanged = [this](TOptionDialog*, const UIFont& font) {
      OptionFontChanged(font);
    };
  }
  ReadFontFromIni(iniFileName_, kFontSection, uiFont_);
  ApplyFont();
  // The engine starts only when handlers, dialogs and font are in place, so a notification sent
  // from Start finds the whole window ready.
  engine_.Start();
  new TTrafficLamps(engine_, *MidiInLED, ChannelLEDs, this);  // a child: goes with the window
}

// The order matters: a list's sizeHint depends on its font, and the lamps and buttons copy the
// list heights, so fonts come first, lists second and the rest last. A list 22 pixels high gives a
// lamp of 20.
void TTarvelloForm::ApplyFont() {
  ApplyWindowFont(*this, uiFont_);
  if (dialogs_.EditPresetsDialog != nullptr) ApplyWindowFont(*dialogs_.EditPresetsDialog, uiFont_);
  if (dialogs_.OptionDialog != nullptr) dialogs_.OptionDialog->ApplyFont(uiFont_);
  if (dialogs_.RenamePresetDialog != nullptr) {
    ApplyWindowFont(*dialogs_.RenamePresetDialog, uiFont_);
  }
  // Lists take the height of their font; lamps and buttons follow the lists.
  for (QComboBox* list : findChildren<QComboBox*>()) {
    list->resize(list->width(), list->sizeHint().height());
  }
  MidiInLED->resize(TLED::kWidth, MidiInComboBox->height() - 2);
  OptionSetupButton->resize(OptionSetupButton->width(), MidiInComboBox->height());
  EditPresetButton->resize(EditPresetButton->width(), PresetComboBox->height());
  for (int channel = 0; channel < kChannels; ++channel) {
    ChannelLEDs[channel]->resize(TLED::kWidth, ChannelComboBoxes[channel]->height() - 2);
  }
}

// The new font is only held in memory here; FormDestroy writes it to the settings file.
void TTarvelloForm::OptionFontChanged(const UIFont& font) {
  uiFont_ = font;
  ApplyFont();
}

void TTarvelloForm::FillPresetComboBox(const TPresets& presets) {
  PresetComboBox->clear();
  for (const QString& name : presets.Items())
    PresetComboBox->addItem(name);
  // This has to follow the filling, since the first name added selects itself. An index of -1
  // leaves nothing selected.
  PresetComboBox->setCurrentIndex(presets.ItemIndex());
  PresetComboBox->setEnabled(true);
}

void TTarvelloForm::MidiInComboBoxChange(int index) {
  engine_.SetMidiInDevice(index);
}

// The channel comes from the Tag property set in CreateChannelRows. The list position serves as
// the device index, because names are added in catalogue order and never removed.
void TTarvelloForm::ChannelComboBoxChange(QComboBox* sender) {
  engine_.SetChannelDevice(sender->property("Tag").toInt(), sender->currentIndex());
}

// Only the engine's preset list is told; the edit dialog is brought into step by
// EnginePresetIndexChanged.
void TTarvelloForm::PresetComboBoxChange(int index) {
  engine_.Presets().SetItemIndex(index);
}

// show does not wait for the dialog to close, unlike the exec used for the version dialog. On a
// dialog that is already open it changes nothing, so raise and activateWindow bring that one to
// the front.
void TTarvelloForm::OptionSetupButtonClick() {
  if (dialogs_.OptionDialog == nullptr) return;
  dialogs_.OptionDialog->show();
  dialogs_.OptionDialog->raise();
  dialogs_.OptionDialog->activateWindow();
}

void TTarvelloForm::EditPresetButtonClick() {
  if (dialogs_.EditPresetsDialog == nullptr) return;
  dialogs_.EditPresetsDialog->show();
  dialogs_.EditPresetsDialog->raise();
  dialogs_.EditPresetsDialog->activateWindow();
}

void TTarvelloForm::ReopenCommandClick() {
  engine_.Reopen();
}

void TTarvelloForm::PanicCommandClick() {
  engine_.Panic();
}

// exec runs an event loop of its own until the dialog closes, so timers such as the lamp sampler's
// go on meanwhile.
void TTarvelloForm::VersionCommandClick() {
  if (dialogs_.VersionDialog != nullptr) dialogs_.VersionDialog->exec();
}

// Hidden windows are skipped because showMinimized would make them visible, as minimized windows.
void TTarvelloForm::MinimizeCommandClick() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible()) window->showMinimized();
  }
}

// Goes through closeEvent, so this command and the close box end the program in the same way.
void TTarvelloForm::QuitCommandClick() {
  close();
}

void TTarvelloForm::EngineMidiInDeviceChanged(int index) {
  MidiInComboBox->setCurrentIndex(index);
}

// A device that is absent shows grey while its port is closed; the tooltip names the state
// and, for a port that failed to open, why.
void TTarvelloForm::ShowLamp(TLED* lamp, bool missing, TMidiIOState state, const QString& failure) {
  // Indexed by the lamp state, so the order of the names must match the values of TMidiIOState.
  static const char* const names[] = {"closed", "opening", "open", "closing", "missing"};
  // Missing replaces only the closed state: an absent device whose port is still closing shows
  // "closing" first.
  const TMidiIOState shown = missing && state == msClosed ? msMissing : state;
  lamp->SetLEDState(shown);
  const QString name = QString::fromLatin1(names[shown]);
  // The reason is added only to a plain closed state. A closed port with the failure "busy" reads
  // "closed: busy"; if its device is missing too, the tooltip is just "missing".
  lamp->setToolTip(shown == msClosed && !failure.isEmpty() ? name + ": " + failure : name);
}

// EngineDevicesChanged also calls this with the current state, because a device can go missing or
// return without a change of port state.
void TTarvelloForm::EngineMidiInStateChanged(TMidiIOState state) {
  ShowLamp(MidiInLED, catalogue_.MidiInMissing(engine_.MidiInDevice()), state,
           engine_.MidiIn().Failure());
}

void TTarvelloForm::EngineOutputDelayChanged(int index, std::uint32_t milliseconds) {
  if (dialogs_.OptionDialog != nullptr)
    dialogs_.OptionDialog->SetDelayPosition(index, milliseconds);
}

// The lamp is set together with the selection, since the newly chosen port may already be open for
// another channel and then need not report a change.
void TTarvelloForm::EngineChannelDeviceChanged(int channel, int index) {
  ChannelComboBoxes[channel]->setCurrentIndex(index);
  ShowLamp(ChannelLEDs[channel], catalogue_.MidiOutMissing(index), engine_.GetOutputState(index),
           engine_.MidiOut(index).Failure());
}

// Several channels can share one output, so all of them are checked. If channels 0 and 9 both use
// output 2, a change of output 2 repaints both lamps.
void TTarvelloForm::EngineOutputStateChanged(int index, TMidiIOState state) {
  for (int channel = 0; channel < kChannels; ++channel) {
    if (engine_.GetChannelDevice(channel) == index) {
      ShowLamp(ChannelLEDs[channel], catalogue_.MidiOutMissing(index), state,
               engine_.MidiOut(index).Failure());
    }
  }
}

void TTarvelloForm::EngineDevicesChanged() {
  auto extend = [](QComboBox* list, const TNameList& names) {
    // Only names beyond the present count are appended, so existing positions keep their device. A
    // list of 3 facing 5 names gains positions 3 and 4.
    for (int i = list->count(); i < names.Count(); ++i)
      list->addItem(names[i]);
    list->setEnabled(names.Count() > 0);
  };
  // A forgotten device keeps its place in the lists, unseen: a list position is a device id.
  auto hideForgotten = [this](QComboBox* list) {
    auto* view = qobject_cast<QListView*>(list->view());
    auto* model = qobject_cast<QStandardItemModel*>(list->model());
    for (int device = 0; device < list->count(); ++device) {
      // Hiding the row affects only the opened list. The item is disabled as well, because the
      // arrow keys and the wheel step through enabled items without opening it.
      const bool forgotten = engine_.OutputForgotten(device);
      if (view != nullptr) view->setRowHidden(device, forgotten);
      if (model != nullptr) model->item(device)->setEnabled(!forgotten);
    }
  };
  extend(MidiInComboBox, catalogue_.MidiInDeviceNames);
  EngineMidiInStateChanged(engine_.MidiIn().State());
  for (int channel = 0; channel < kChannels; ++channel) {
    extend(ChannelComboBoxes[channel], catalogue_.MidiOutDeviceNames);
    hideForgotten(ChannelComboBoxes[channel]);
    const int device = engine_.GetChannelDevice(channel);
    // A negative index means the channel has no device, and so no port whose state could be asked
    // for.
    if (device >= 0) EngineChannelDeviceChanged(channel, device);
  }
  if (dialogs_.OptionDialog != nullptr) dialogs_.OptionDialog->UpdateDelayRows();
}

void TTarvelloForm::EnginePresetIndexChanged(int index) {
  PresetComboBox->setCurrentIndex(index);
  if (dialogs_.EditPresetsDialog != nullptr) dialogs_.EditPresetsDialog->SelectPreset(index);
}

void TTarvelloForm::EnginePresetsChanged(TPresets* presets) {
  PresetComboBox->clear();
  for (const QString& name : presets->Items())
    PresetComboBox->addItem(name);
  if (dialogs_.EditPresetsDialog != nullptr) {
    dialogs_.EditPresetsDialog->SetPresetItems(presets->Items());
  }
}

void TTarvelloForm::EngineTimerIntervalChanged(int interval) {
  if (dialogs_.OptionDialog != nullptr) dialogs_.OptionDialog->SetTimerIntervalPosition(interval);
}

// Runs while the controls still exist. The engine must outlive the window: its handlers are
// cleared here so that none keeps a pointer to the destroyed window, and the lamp sampler, a
// child, refers to the engine until the base class deletes it.
void TTarvelloForm::FormDestroy() {
  StoreReportingErrors([this] { WriteFontToIni(iniFileName_, kFontSection, uiFont_); });
  SaveWindowPosition(*this, iniFileName_, kSection);
  engine_.OnMidiInDeviceChanged.clear();
  engine_.OnMidiInStateChanged.clear();
  engine_.OnOutputDelayChanged.clear();
  engine_.OnChannelDeviceChanged.clear();
  engine_.OnOutputStateChanged.clear();
  engine_.OnPresetIndexChanged.clear();
  engine_.OnPresetsChanged.clear();
  engine_.OnTimerIntervalChanged.clear();
  engine_.OnProgramChangeChannelChanged.clear();
  engine_.OnDevicesChanged.clear();
}

}  // namespace tarvello
