/*
 * Builds the main window and keeps it in step with the engine. A choice in a list goes to engine_,
 * whose signals come back to the engine handlers, and those set the lists, lamps and tooltips. A
 * row in a device list is the device's id, so rows are added at the end and hidden, not removed.
 * Start-up has an order: the constructor connects the signals, setDialogs supplies the other
 * windows, and firstIdle then loads the font and starts the engine from the event loop.
 */
#include "ui/MainWindow.h"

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

#include "engine/Engine.h"
#include "platform/ErrorReport.h"
#include "ui/Lamp.h"
#include "ui/OptionsDialog.h"
#include "ui/PresetEditor.h"
#include "ui/RenamePresetDialog.h"
#include "ui/TrafficLamps.h"
#include "ui/VersionDialog.h"
#include "ui/WindowSupport.h"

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

QComboBox* makeList(QWidget* parent, QRect geometry, const NameList& items) {
  auto* list = new QComboBox(parent);
  list->setGeometry(geometry);
  list->setEditable(false);
  list->setAttribute(Qt::WA_InputMethodEnabled, false);
  for (const QString& item : items.items())
    list->addItem(item);
  // Qt selects the first item added to an empty list, so the selection is cleared after filling.
  // The list then shows nothing until an index is set.
  list->setCurrentIndex(-1);
  // The preset list is made empty and therefore disabled; fillPresetComboBox enables it.
  list->setEnabled(items.count() > 0);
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

UIFont MainWindow::designedFont() {
  UIFont font;
  font.name = QStringLiteral("MS UI Gothic");
  font.size = 9;  // 12 pixels at 96 dots per inch
  font.charset = kShiftJisCharset;
  return font;
}

// Members are initialized in the order of their declaration, so each group box must be declared
// ahead of the controls placed in it. The engine and the catalogue are held by reference and must
// outlive the window.
MainWindow::MainWindow(Engine& engine, const DeviceCatalogue& catalogue, QString iniFileName)
    : midiInGroupBox(makeGroupBox(this, " MIDI IN ", {8, 8, 352, 48})),
      midiInComboBox(makeList(midiInGroupBox, {16, 16, 328, 20}, catalogue.inputNames)),
      optionGroupBox(makeGroupBox(this, " Option ", {368, 8, 64, 48})),
      optionSetupButton(makeButton(optionGroupBox, "Setup", {8, 16, 48, 24})),
      presetGroupBox(makeGroupBox(this, " Preset ", {440, 8, 320, 48})),
      presetComboBox(makeList(presetGroupBox, {8, 16, 264, 20}, NameList())),
      editPresetButton(makeButton(presetGroupBox, "Edit", {272, 16, 40, 24})),
      midiOutGroupBox(makeGroupBox(this, " MIDI OUT ", {8, 64, 752, 304})),
      contextMenu(new QMenu(this)),
      engine_(engine),
      catalogue_(catalogue),
      iniFileName_(std::move(iniFileName)) {
  setWindowTitle(QStringLiteral("Tarvello"));
  setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(kClientWidth, kClientHeight);
  uiFont_ = designedFont();
  // Comes before the labels, because makeLabel sizes each one once, with the font in force at that
  // moment.
  applyWindowFont(*this, uiFont_);

  makeLabel(midiOutGroupBox, "Ch.", {8, 16});
  auto* device1 = makeLabel(midiOutGroupBox, "Device", {32, 16});
  makeLabel(midiOutGroupBox, "Ch.", {384, 16});
  auto* device2 = makeLabel(midiOutGroupBox, "Device", {408, 16});
  for (QLabel* device : {device1, device2}) {
    // The heading spans a lamp and its list: the lamp starts at x 32 and the list ends at 40 + 328
    // = 368, which is 336 wide.
    device->setFixedSize(336, 23);
    device->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  }
  // Must precede the tab order below, which uses the channel lists made here.
  createChannelRows();
  createActions();
  setTabOrder(midiInComboBox, optionSetupButton);
  setTabOrder(optionSetupButton, presetComboBox);
  setTabOrder(presetComboBox, editPresetButton);
  QWidget* previous = editPresetButton;
  for (int row = 0; row < kChannels; ++row) {
    // Tab follows the rows as they stand on the screen, which kChannelOrder may place differently
    // from the channel numbers.
    setTabOrder(previous, channelComboBoxes[kChannelOrder[row]]);
    previous = channelComboBoxes[kChannelOrder[row]];
  }

  // activated is emitted for a choice by the user, not for setCurrentIndex. The engine handlers
  // can therefore set a list without the change being sent back to the engine.
  connect(midiInComboBox, &QComboBox::activated, this, &MainWindow::midiInComboBoxChange);
  connect(presetComboBox, &QComboBox::activated, this, &MainWindow::presetComboBoxChange);
  connect(optionSetupButton, &QPushButton::clicked, this, &MainWindow::optionSetupButtonClick);
  connect(editPresetButton, &QPushButton::clicked, this, &MainWindow::editPresetButtonClick);

  loadWindowPosition(*this, iniFileName_, kSection);
  fillPresetComboBox(engine_.presets());

  // Connected before any dialog is made, so that on each change this window updates before
  // the dialogs that show the same change.
  connect(&engine_, &Engine::midiInDeviceChanged, this, &MainWindow::engineMidiInDeviceChanged,
          Qt::DirectConnection);
  // A direct connection runs the handler inside the engine's emit, so a state is on the lamp
  // before the engine goes on to the next one.
  connect(&engine_, &Engine::midiInStateChanged, this, &MainWindow::engineMidiInStateChanged,
          Qt::DirectConnection);
  connect(&engine_, &Engine::channelDeviceChanged, this, &MainWindow::engineChannelDeviceChanged,
          Qt::DirectConnection);
  connect(&engine_, &Engine::outputStateChanged, this, &MainWindow::engineOutputStateChanged,
          Qt::DirectConnection);
  connect(&engine_, &Engine::linksChanged, this, &MainWindow::engineLinksChanged,
          Qt::DirectConnection);
  connect(&engine_, &Engine::presetIndexChanged, this, &MainWindow::enginePresetIndexChanged,
          Qt::DirectConnection);
  connect(&engine_, &Engine::presetsChanged, this, &MainWindow::enginePresetsChanged,
          Qt::DirectConnection);
  connect(&engine_, &Engine::devicesChanged, this, &MainWindow::engineDevicesChanged,
          Qt::DirectConnection);

  // firstIdle runs as the next event once the loop is idle, not inside the dispatcher's own
  // call: the lamps it repaints let events run, and a quit requested from one of those (a
  // SIGTERM during start-up) must reach the loop rather than a wake-up the dispatcher has
  // already spent.
  firstIdleConnection_ = connect(
      QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, this, [this] {
        // aboutToBlock comes each time the loop is about to sleep; disconnecting at the first
        // makes firstIdle run once.
        disconnect(firstIdleConnection_);
        QMetaObject::invokeMethod(this, &MainWindow::firstIdle, Qt::QueuedConnection);
      });
}

MainWindow::~MainWindow() {
  storeReportingErrors([this] { writeFontToIni(iniFileName_, kFontSection, uiFont_); });
  saveWindowPosition(*this, iniFileName_, kSection);
}

// Any of the dialogs may be null, and each use checks for that. Call this before the event loop
// first goes idle, since firstIdle connects the options dialog's font signal and does so once.
void MainWindow::setDialogs(const MainWindowDialogs& dialogs) {
  dialogs_ = dialogs;
  for (QWidget* dialog : std::initializer_list<QWidget*>{
           dialogs.presetEditor, dialogs.optionsDialog, dialogs.renamePresetDialog}) {
    if (dialog != nullptr) placeOver(*dialog, *this);
  }
  if (dialogs.versionDialog != nullptr) placeOnFirstShow(*dialogs.versionDialog, *this);
}

// Rows fill a column of eight and then move 376 to the right. Row 9 gives x = 376 and y = 32, so
// its lamp is at 408, 73 and its list at 416, 72. The arrays are indexed by channel, not by row.
void MainWindow::createChannelRows() {
  midiInLamp = new Lamp(midiInGroupBox);
  midiInLamp->move(8, 17);
  for (int row = 0; row < kChannels; ++row) {
    const int channel = kChannelOrder[row];
    const int x = (row / 8) * 376;
    const int y = (row % 8) * 32;
    channelLabels[channel] = makeLabel(midiOutGroupBox, kRowLabels[row], {x + 8, y + 43});
    channelLamps[channel] = new Lamp(midiOutGroupBox);
    channelLamps[channel]->move(x + 32, y + 41);
    QComboBox* list = makeList(midiOutGroupBox, {x + 40, y + 40, 328, 20}, catalogue_.outputNames);
    // channelComboBoxChange reads the channel back from this property.
    list->setProperty("channel", channel);
    connect(list, &QComboBox::activated, this, [this, list] { channelComboBoxChange(list); });
    channelComboBoxes[channel] = list;
  }
}

// Each command is one action, held by both the context menu and the window. Option and Preset use
// the same handlers as the buttons, so both ways in behave alike.
void MainWindow::createActions() {
  auto add = [this](const QString& caption, const QKeySequence& shortcut, auto handler) {
    QAction* action = contextMenu->addAction(caption);
    action->setShortcut(shortcut);
    action->setShortcutContext(Qt::WindowShortcut);
    addAction(action);  // its shortcut acts while any control of the window has the focus
    connect(action, &QAction::triggered, this, handler);
    return action;
  };
  optionSetupAction =
      add("Option ...", QKeySequence("Ctrl+O"), &MainWindow::optionSetupButtonClick);
  presetEditAction = add("Preset ...", QKeySequence("Ctrl+P"), &MainWindow::editPresetButtonClick);
  contextMenu->addSeparator();
  reopenAction = add("Reopen", QKeySequence("Ctrl+R"), &MainWindow::reopenTriggered);
  panicAction = add("Panic", QKeySequence("Ctrl+K"), &MainWindow::panicTriggered);
  // A stuck note is stopped from whichever of the program's windows has the focus.
  panicAction->setShortcutContext(Qt::ApplicationShortcut);
  contextMenu->addSeparator();
  versionAction = add("Version ...", QKeySequence(Qt::Key_F1), &MainWindow::versionTriggered);
  contextMenu->addSeparator();
  minimizeAction = add("Minimize", QKeySequence("Ctrl+Z"), &MainWindow::minimizeTriggered);
  quitAction = add("Quit", QKeySequence("Ctrl+Q"), &MainWindow::quitTriggered);
}

void MainWindow::contextMenuEvent(QContextMenuEvent* event) {
  contextMenu->popup(event->globalPos());
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Every other window closes first, a modal one's own event loop with it: an open dialog
  // must not keep the program, and its routing, alive without a main window.
  for (QWidget* window : QApplication::topLevelWidgets()) {
    // Leaving out this window keeps closeEvent from being entered again, and hidden windows have
    // nothing to close.
    if (window != this && window->isVisible()) window->close();
  }
  QWidget::closeEvent(event);
  QCoreApplication::quit();  // nothing when no event loop runs
}

void MainWindow::firstIdle() {
  if (dialogs_.optionsDialog != nullptr) {
    // The options dialog is given the designed font here and gets the stored one from applyFont
    // below.
    dialogs_.optionsDialog->applyFont(uiFont_);
    connect(dialogs_.optionsDialog, &OptionsDialog::fontChanged, this,
            &MainWindow::optionsFontChanged, Qt::DirectConnection);
  }
  // uiFont_ goes in holding the designed font and may come out changed.
  readFontFromIni(iniFileName_, kFontSection, uiFont_);
  applyFont();
  // Started after the font is applied, so the lamps have their final size when the first port
  // states arrive.
  engine_.start();
  new TrafficLamps(engine_, *midiInLamp, channelLamps, this);  // a child: goes with the window
}

// The version dialog is not among the windows restyled here. The lists are resized first, because
// the lamps and buttons take their height from them.
void MainWindow::applyFont() {
  applyWindowFont(*this, uiFont_);
  if (dialogs_.presetEditor != nullptr) applyWindowFont(*dialogs_.presetEditor, uiFont_);
  if (dialogs_.optionsDialog != nullptr) dialogs_.optionsDialog->applyFont(uiFont_);
  if (dialogs_.renamePresetDialog != nullptr) {
    applyWindowFont(*dialogs_.renamePresetDialog, uiFont_);
  }
  // Lists take the height of their font; lamps and buttons follow the lists.
  for (QComboBox* list : findChildren<QComboBox*>()) {
    list->resize(list->width(), list->sizeHint().height());
  }
  // A lamp sits one pixel inside its list at top and bottom: with the list at y 16 and 20 high,
  // the lamp at 17 is 18 high and ends at 35, against 36.
  midiInLamp->resize(Lamp::kWidth, midiInComboBox->height() - 2);
  optionSetupButton->resize(optionSetupButton->width(), midiInComboBox->height());
  editPresetButton->resize(editPresetButton->width(), presetComboBox->height());
  for (int channel = 0; channel < kChannels; ++channel) {
    channelLamps[channel]->resize(Lamp::kWidth, channelComboBoxes[channel]->height() - 2);
  }
}

void MainWindow::optionsFontChanged(const UIFont& font) {
  // The destructor writes uiFont_ to the ini file, so a font chosen here is kept for the next run.
  uiFont_ = font;
  applyFont();
}

void MainWindow::fillPresetComboBox(const PresetList& presets) {
  presetComboBox->clear();
  for (const QString& name : presets.items())
    presetComboBox->addItem(name);
  // Set after the names are in, since the row must exist. It also replaces the first row that Qt
  // selects while filling.
  presetComboBox->setCurrentIndex(presets.itemIndex());
  presetComboBox->setEnabled(true);
}

void MainWindow::midiInComboBoxChange(int index) {
  engine_.setMidiInDevice(index);
}

void MainWindow::channelComboBoxChange(QComboBox* sender) {
  // The list already holds the new row when activated is emitted, so currentIndex is the device
  // chosen.
  engine_.setChannelDevice(sender->property("channel").toInt(), sender->currentIndex());
}

void MainWindow::presetComboBoxChange(int index) {
  engine_.presets().setItemIndex(index);
}

void MainWindow::optionSetupButtonClick() {
  if (dialogs_.optionsDialog == nullptr) return;
  // The dialog is modeless and may already be open behind another window; raising and activating
  // it brings that same one forward.
  dialogs_.optionsDialog->show();
  dialogs_.optionsDialog->raise();
  dialogs_.optionsDialog->activateWindow();
}

void MainWindow::editPresetButtonClick() {
  if (dialogs_.presetEditor == nullptr) return;
  dialogs_.presetEditor->show();
  dialogs_.presetEditor->raise();
  dialogs_.presetEditor->activateWindow();
}

void MainWindow::reopenTriggered() {
  engine_.reopen();
}

void MainWindow::panicTriggered() {
  engine_.panic();
}

void MainWindow::versionTriggered() {
  // exec runs an event loop of its own and returns when the dialog is closed.
  if (dialogs_.versionDialog != nullptr) dialogs_.versionDialog->exec();
}

void MainWindow::minimizeTriggered() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    // The test matters because showMinimized would also show a window that is hidden.
    if (window->isVisible()) window->showMinimized();
  }
}

void MainWindow::quitTriggered() {
  // Goes through closeEvent, so that the other windows are closed first, as with the title bar's
  // button.
  close();
}

void MainWindow::engineMidiInDeviceChanged(int index) {
  midiInComboBox->setCurrentIndex(index);
}

// A device that is absent shows grey while its port is closed, and an open port whose link to
// its device is missing shows so: nothing it sends arrives. The tooltip names the state and,
// for a port that failed to open or a link the MIDI system refused, why.
void MainWindow::showLamp(Lamp* lamp, bool missing, MidiPortState state, const MidiPort& port) {
  // Indexed by the state's number, as Lamp::kColors is, so the names must keep the order of the
  // MidiPortState values.
  static const char* const names[] = {"closed",  "opening", "open",
                                      "closing", "missing", "not connected"};
  QString why = port.failure();
  // Absence replaces the closed state alone: a port that is opening, open or closing on a missing
  // device still shows that.
  MidiPortState shown = missing && state == MidiPortState::Closed ? MidiPortState::Missing : state;
  // The link is asked about only while the port is open. linked is given why and can put its own
  // reason there in place of the port's failure.
  if (shown == MidiPortState::Opened && !port.linked(&why)) shown = MidiPortState::Unlinked;
  lamp->setState(shown);
  const QString name = QString::fromLatin1(names[static_cast<std::size_t>(shown)]);
  // The reason is added in two states. A closed port whose failure is "open refused" reads
  // "closed: open refused", while an open and linked one reads "open" even if a failure text
  // remains.
  const bool told = shown == MidiPortState::Closed || shown == MidiPortState::Unlinked;
  lamp->setToolTip(told && !why.isEmpty() ? name + ": " + why : name);
}

// An output whose queue was full says so beside its state: a synth that missed messages.
void MainWindow::showOutputLamp(Lamp* lamp, int device, MidiPortState state) {
  showLamp(lamp, catalogue_.outputMissing(device), state, engine_.midiOut(device));
  // Has to follow showLamp, which sets the whole tooltip anew. The note therefore goes away at the
  // first update after the engine stops reporting the overflow.
  if (engine_.outputOverflowed(device))
    lamp->setToolTip(lamp->toolTip() +
                     QStringLiteral("; messages dropped: too many waited at once"));
}

void MainWindow::engineMidiInStateChanged(MidiPortState state) {
  showLamp(midiInLamp, catalogue_.inputMissing(engine_.midiInDevice()), state, engine_.midiIn());
}

void MainWindow::engineChannelDeviceChanged(int channel, int index) {
  channelComboBoxes[channel]->setCurrentIndex(index);
  showOutputLamp(channelLamps[channel], index, engine_.outputState(index));
}

void MainWindow::engineOutputStateChanged(int index, MidiPortState state) {
  // Several channels may send to one device, so the search goes on after a match and updates every
  // lamp that shows it.
  for (int channel = 0; channel < kChannels; ++channel) {
    if (engine_.channelDevice(channel) == index) {
      showOutputLamp(channelLamps[channel], index, state);
    }
  }
}

// A link can come or go while the port's state stays the same. Showing the known states again
// makes showLamp ask for the links afresh; a channel with no device is passed over.
void MainWindow::engineLinksChanged() {
  if (engine_.midiInDevice() >= 0) engineMidiInStateChanged(engine_.midiIn().state());
  for (int channel = 0; channel < kChannels; ++channel) {
    const int device = engine_.channelDevice(channel);
    if (device >= 0) engineOutputStateChanged(device, engine_.outputState(device));
  }
}

void MainWindow::engineDevicesChanged() {
  auto extend = [](QComboBox* list, const NameList& names) {
    // Adds just the names beyond those already listed: with 3 rows and 5 names, rows 3 and 4 are
    // new and the earlier ones keep their places.
    for (int i = list->count(); i < names.count(); ++i)
      list->addItem(names[i]);
    list->setEnabled(names.count() > 0);
  };
  // A forgotten device keeps its place in the lists, unseen: a list position is a device id.
  auto hideForgotten = [this](QComboBox* list) {
    auto* view = qobject_cast<QListView*>(list->view());
    auto* model = qobject_cast<QStandardItemModel*>(list->model());
    for (int device = 0; device < list->count(); ++device) {
      const bool forgotten = engine_.outputForgotten(device);
      if (view != nullptr) view->setRowHidden(device, forgotten);
      // Hiding affects the drop-down alone. Disabling the item as well makes the arrow keys and
      // the wheel step over it.
      if (model != nullptr) model->item(device)->setEnabled(!forgotten);
    }
  };
  extend(midiInComboBox, catalogue_.inputNames);
  // Whether a device is missing comes from the catalogue, so the lamp may have to change although
  // the port's state has not.
  engineMidiInStateChanged(engine_.midiIn().state());
  for (int channel = 0; channel < kChannels; ++channel) {
    extend(channelComboBoxes[channel], catalogue_.outputNames);
    hideForgotten(channelComboBoxes[channel]);
    const int device = engine_.channelDevice(channel);
    // Sets the row again and redraws the lamp, which turns grey or back as the device goes or
    // returns.
    if (device >= 0) engineChannelDeviceChanged(channel, device);
  }
}

void MainWindow::enginePresetIndexChanged(int index) {
  presetComboBox->setCurrentIndex(index);
}

// The old selection is not restored here: clearing drops it and Qt picks row 0 as the names go in.
// enginePresetIndexChanged sets the row when the engine reports an index.
void MainWindow::enginePresetsChanged() {
  presetComboBox->clear();
  for (const QString& name : engine_.presets().items())
    presetComboBox->addItem(name);
}

}  // namespace tarvello
