/*
 * Edits one zone as a set of fields and turns them back into a StoredZone. setZone refills the
 * device and input lists from the engine and then sets the fields; zone() reads them back and
 * returns nothing if they do not fit together. updateOk uses that same check to enable OK, so the
 * button and the result cannot disagree. Keys can also be learned: while the learn button is down,
 * a timer polls the engine for the latest note and writes what it finds into the key fields.
 */
#include "ui/ZoneDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <algorithm>

#include "engine/Engine.h"
#include "engine/ZoneText.h"

namespace tarvello {
namespace {

constexpr int kLearnMs = 50;
const QString kLearnCaption = QStringLiteral("Play lowest, highest");

// The range has to come before the value: a new QSpinBox goes from 0 to 99 and would cut 127 down
// to 99.
QSpinBox* makeSpinBox(QWidget* parent, int lowest, int highest, int value) {
  auto* box = new QSpinBox(parent);
  box->setRange(lowest, highest);
  box->setValue(value);
  return box;
}

// Channels 1 to 16 after the entry for 0.
QComboBox* makeChannelBox(QWidget* parent, const QString& zeroCaption) {
  // An entry's index is the channel number itself, with 0 for the special entry, so setZone and
  // zone() pass the index through unconverted.
  auto* box = new QComboBox(parent);
  box->addItem(zeroCaption);
  for (int channel = 1; channel <= 16; ++channel)
    box->addItem(QString::number(channel));
  return box;
}

// Selects the entry with the text, adding it first where the list has none.
void selectText(QComboBox& box, const QString& text) {
  // MatchFixedString ignores case, so a stored name that differs only in case selects the existing
  // entry, and zone() then returns the spelling in the list.
  int index = box.findText(text, Qt::MatchFixedString);
  if (index < 0) {
    box.addItem(text);
    index = box.count() - 1;
  }
  box.setCurrentIndex(index);
}

}  // namespace

ZoneDialog::ZoneDialog(Engine& engine, QWidget* parent)
    : QDialog(parent),
      deviceBox(new QComboBox(this)),
      inputBox(new QComboBox(this)),
      channelBox(makeChannelBox(this, QStringLiteral("Every channel"))),
      lowKeyEdit(new QLineEdit(this)),
      highKeyEdit(new QLineEdit(this)),
      learnButton(new QPushButton(kLearnCaption, this)),
      lowVelocityBox(makeSpinBox(this, 1, 127, 1)),
      highVelocityBox(makeSpinBox(this, 1, 127, 127)),
      transposeBox(makeSpinBox(this, -Zone::kMaxTranspose, Zone::kMaxTranspose, 0)),
      outChannelBox(makeChannelBox(this, QStringLiteral("As played"))),
      curveBox(new QComboBox(this)),
      fixedVelocityBox(makeSpinBox(this, 1, 127, 100)),
      buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)),
      engine_(engine) {
  setWindowTitle(QStringLiteral("Tarvello - Zone"));
  // The order must match the values of VelocityCurve, since setZone and zone() cast between index
  // and enum. The handler below also relies on "fixed" being at index 3.
  curveBox->addItems({"linear", "soft", "hard", "fixed"});
  transposeBox->setSuffix(QStringLiteral(" semitones"));
  lowKeyEdit->setToolTip(QStringLiteral("A number (0 to 127) or a note name (C-1 to G9, C4 = 60)"));
  highKeyEdit->setToolTip(lowKeyEdit->toolTip());
  learnButton->setCheckable(true);
  // Push buttons in a dialog are auto-default, so Enter could start learning when this one has the
  // focus. Switched off, it leaves Enter to the dialog's other buttons.
  learnButton->setAutoDefault(false);

  auto* layout = new QFormLayout(this);
  layout->addRow(QStringLiteral("Synth:"), deviceBox);
  layout->addRow(QStringLiteral("Input:"), inputBox);
  layout->addRow(QStringLiteral("Channel:"), channelBox);
  auto* keys = new QHBoxLayout;
  keys->addWidget(lowKeyEdit);
  keys->addWidget(new QLabel(QStringLiteral("to"), this));
  keys->addWidget(highKeyEdit);
  keys->addWidget(learnButton);
  layout->addRow(QStringLiteral("Keys:"), keys);
  auto* velocities = new QHBoxLayout;
  velocities->addWidget(lowVelocityBox);
  velocities->addWidget(new QLabel(QStringLiteral("to"), this));
  velocities->addWidget(highVelocityBox);
  layout->addRow(QStringLiteral("Velocity:"), velocities);
  layout->addRow(QStringLiteral("Transpose:"), transposeBox);
  layout->addRow(QStringLiteral("Send on channel:"), outChannelBox);
  auto* curve = new QHBoxLayout;
  curve->addWidget(curveBox);
  curve->addWidget(fixedVelocityBox);
  layout->addRow(QStringLiteral("Velocity curve:"), curve);
  layout->addRow(buttons);

  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  for (QLineEdit* edit : {lowKeyEdit, highKeyEdit})
    connect(edit, &QLineEdit::textChanged, this, &ZoneDialog::updateOk);
  for (QSpinBox* box : {lowVelocityBox, highVelocityBox})
    connect(box, &QSpinBox::valueChanged, this, &ZoneDialog::updateOk);
  connect(deviceBox, &QComboBox::currentIndexChanged, this, &ZoneDialog::updateOk);
  connect(curveBox, &QComboBox::currentIndexChanged, this,
          [this](int index) { fixedVelocityBox->setEnabled(index == 3); });
  // Learning ends here however the button comes up: by a click, after the second key or when the
  // dialog closes.
  connect(learnButton, &QPushButton::toggled, this, [this](bool on) {
    if (on) {
      learnKeys();
    } else {
      learnTimer_.stop();
      learnButton->setText(kLearnCaption);
    }
  });
  learnTimer_.setInterval(kLearnMs);
  connect(&learnTimer_, &QTimer::timeout, this, &ZoneDialog::lookForKeys);
  // finished comes after OK and Cancel alike, so the timer does not go on polling behind a closed
  // dialog.
  connect(this, &QDialog::finished, this, [this] { learnButton->setChecked(false); });
  // Starts from a default zone, which also fills the lists and sets the state of OK. It comes last
  // because it uses the fields and connections made above.
  setZone({});
}

void ZoneDialog::fillLists() {
  deviceBox->clear();
  for (int device = 0; device < engine_.midiOutCount(); ++device) {
    // A forgotten output is left out, so an index in this box is not a device number; the zone
    // keeps the name instead.
    if (!engine_.outputForgotten(device)) deviceBox->addItem(engine_.outputName(device));
  }
  inputBox->clear();
  // Must stay the first entry: zone() takes index 0 as no particular input and stores an empty
  // name.
  inputBox->addItem(QStringLiteral("Any input"));
  if (engine_.midiInDevice() >= 0) inputBox->addItem(engine_.inputName(engine_.midiInDevice()));
  for (const int device : engine_.moreInputs()) {
    if (device >= 0) inputBox->addItem(engine_.inputName(device));
  }
}

void ZoneDialog::setZone(const SettingsStore::StoredZone& stored) {
  // Before any selection, because clearing a list drops what was selected in it. A stored zone
  // without a device is left with the first synth in the list, if there is one.
  fillLists();
  if (!stored.device.isEmpty()) selectText(*deviceBox, stored.device);
  if (stored.input.isEmpty()) {
    inputBox->setCurrentIndex(0);
  } else {
    selectText(*inputBox, stored.input);
  }
  const Zone& zone = stored.zone;
  channelBox->setCurrentIndex(zone.channel);
  lowKeyEdit->setText(zone_text::keyName(zone.lowKey));
  highKeyEdit->setText(zone_text::keyName(zone.highKey));
  // A value outside a box's range is pulled to the nearest end: a stored velocity of 0 would show
  // as 1.
  lowVelocityBox->setValue(zone.lowVelocity);
  highVelocityBox->setValue(zone.highVelocity);
  transposeBox->setValue(zone.transpose);
  outChannelBox->setCurrentIndex(zone.outChannel);
  curveBox->setCurrentIndex(static_cast<int>(zone.curve));
  fixedVelocityBox->setValue(zone.fixedVelocity);
  // Set directly because currentIndexChanged is not sent when the curve stays the same, as when
  // the first entry is chosen again.
  fixedVelocityBox->setEnabled(zone.curve == VelocityCurve::Fixed);
  // The fields change one by one and the check runs on half-set values in between; this last call
  // settles OK on the complete zone.
  updateOk();
}

std::optional<SettingsStore::StoredZone> ZoneDialog::zone() const {
  const std::optional<int> low = zone_text::parseKey(lowKeyEdit->text());
  const std::optional<int> high = zone_text::parseKey(highKeyEdit->text());
  // Equal ends are allowed and give a single key or velocity. Keys 60 to 59 give nothing, as does
  // an empty synth name, which is what the box has when there are no outputs.
  if (!low || !high || *low > *high || lowVelocityBox->value() > highVelocityBox->value() ||
      deviceBox->currentText().isEmpty())
    return std::nullopt;
  SettingsStore::StoredZone stored;
  stored.device = deviceBox->currentText();
  stored.input = inputBox->currentIndex() == 0 ? QString() : inputBox->currentText();
  Zone& zone = stored.zone;
  zone.channel = channelBox->currentIndex();
  zone.lowKey = static_cast<std::uint8_t>(*low);
  zone.highKey = static_cast<std::uint8_t>(*high);
  zone.lowVelocity = static_cast<std::uint8_t>(lowVelocityBox->value());
  zone.highVelocity = static_cast<std::uint8_t>(highVelocityBox->value());
  zone.transpose = transposeBox->value();
  zone.outChannel = outChannelBox->currentIndex();
  zone.curve = static_cast<VelocityCurve>(curveBox->currentIndex());
  zone.fixedVelocity = static_cast<std::uint8_t>(fixedVelocityBox->value());
  return stored;
}

void ZoneDialog::updateOk() {
  buttons->button(QDialogButtonBox::Ok)->setEnabled(zone().has_value());
}

void ZoneDialog::learnKeys() {
  // Remembers the note already played, so that only a later one counts as the lowest key.
  lastNoteOn_ = engine_.lastNoteOn();
  learnedKeys_ = 0;
  learnButton->setText(QStringLiteral("Play the lowest key"));
  learnTimer_.start();
}

// Each tick sees just the latest note, so of two played within one interval only the second is
// noticed.
void ZoneDialog::lookForKeys() {
  const std::uint64_t played = engine_.lastNoteOn();
  if (played == lastNoteOn_) return;
  lastNoteOn_ = played;
  // The low seven bits are the key. The comparison above takes the whole value, so a note counts
  // as new when any part of it differs.
  const int key = static_cast<int>(played & 0x7F);
  if (learnedKeys_++ == 0) {
    firstLearned_ = key;
    // Both ends get the first key, so the fields hold a one-key range while the second is awaited.
    lowKeyEdit->setText(zone_text::keyName(key));
    highKeyEdit->setText(zone_text::keyName(key));
    learnButton->setText(QStringLiteral("Play the highest key"));
    return;
  }
  // The order of playing does not matter: 72 and then 48 gives 48 to 72.
  lowKeyEdit->setText(zone_text::keyName(std::min(firstLearned_, key)));
  highKeyEdit->setText(zone_text::keyName(std::max(firstLearned_, key)));
  // Sends toggled, whose handler stops the timer and restores the caption.
  learnButton->setChecked(false);
}

}  // namespace tarvello
