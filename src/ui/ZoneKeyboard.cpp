/*
 * Draws the zones as bands above a keyboard and keeps them in step with the engine. takeZones
 * copies the active zones, gives each a level in the stack and is run again on engine signals and
 * when the widget is shown; updateLit, on a timer while it is visible, compares the held keys with
 * each band. Painting, mouse hits and tooltips all take their geometry from keyRect and bandRect,
 * so what is drawn and what can be clicked stay the same. A band is known to callers by its index,
 * which a new takeZones may give to another zone.
 */
#include "ui/ZoneKeyboard.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>
#include <array>

#include "engine/Engine.h"
#include "engine/ZoneText.h"

namespace tarvello {
namespace {

constexpr int kKeys = 128;
constexpr int kWhiteKeys = 75;  // C-1 to G9
constexpr int kMiddleC = 60;
constexpr qreal kBandHeight = 14;
constexpr int kLitMs = 100;

// The table runs from C, as key 0 is a C: 61 % 12 is 1, a black key.
bool isBlack(int key) {
  static constexpr std::array<bool, 12> kBlack{false, true,  false, true,  false, false,
                                               true,  false, true,  false, true,  false};
  return kBlack[static_cast<std::size_t>(key % 12)];
}

// White keys before this one.
int whiteIndex(int key) {
  static constexpr std::array<int, 12> kWhitesBefore{0, 1, 1, 2, 2, 3, 4, 4, 5, 5, 6, 6};
  // Seven white keys per octave plus those before it in its own: 60 gives 5 * 7 + 0 = 35, and 127
  // gives 10 * 7 + 4 = 74, the last of the 75. For a black key it is the index of the white key to
  // its right, so 61 gives 36.
  return key / 12 * 7 + kWhitesBefore[static_cast<std::size_t>(key % 12)];
}

QColor bandColour(int index, bool lit) {
  // Steps of 67 degrees keep neighbouring bands well apart in hue: 0, 67, 134 and so on, with the
  // seventh at 42 after wrapping. A lit band keeps its hue and gains saturation and brightness.
  return QColor::fromHsv((index * 67) % 360, lit ? 200 : 90, lit ? 255 : 235);
}

QString describe(const ZoneKeyboard::Band& band) {
  // Settings that change nothing are left out: no transposition, velocities 1 to 127, a linear
  // curve, no output channel. The two-argument arg() fills both places at once, so a "%2" within a
  // device name stays as it is.
  const Zone& zone = band.zone;
  QString text = QStringLiteral("%1\nkeys %2")
                     .arg(band.device, zone_text::rangeText(zone.lowKey, zone.highKey, true));
  text += zone.channel == 0 ? QStringLiteral(", every channel")
                            : QStringLiteral(", channel %1").arg(zone.channel);
  if (zone.outChannel != 0) text += QStringLiteral(" to channel %1").arg(zone.outChannel);
  if (zone.transpose != 0)
    text +=
        QStringLiteral("\ntransposed %1%2").arg(zone.transpose > 0 ? "+" : "").arg(zone.transpose);
  if (zone.lowVelocity != 1 || zone.highVelocity != 127)
    text += QStringLiteral("\nvelocity %1")
                .arg(zone_text::rangeText(zone.lowVelocity, zone.highVelocity, false));
  if (zone.curve != VelocityCurve::Linear)
    text += QStringLiteral("\ncurve %1").arg(zone_text::curveText(zone));
  return text;
}

}  // namespace

ZoneKeyboard::ZoneKeyboard(Engine& engine, QWidget* parent) : QWidget(parent), engine_(engine) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  litTimer_.setInterval(kLitMs);
  connect(&litTimer_, &QTimer::timeout, this, [this] { updateLit(); });
  // Direct connections run takeZones inside the emitting call, so the bands are already renewed
  // when it returns.
  connect(
      &engine, &Engine::presetIndexChanged, this, [this] { takeZones(); }, Qt::DirectConnection);
  connect(
      &engine, &Engine::devicesChanged, this, [this] { takeZones(); }, Qt::DirectConnection);
  connect(
      &engine, &Engine::zonesChanged, this, [this] { takeZones(); }, Qt::DirectConnection);
  takeZones();
}

void ZoneKeyboard::takeZones() {
  bands_.clear();
  rows_ = 0;
  const std::vector<Zone> zones = engine_.activeZones();
  // Zones of 36 to 59, 48 to 72 and 60 to 84 get levels 0, 1 and 0: the second shares keys with
  // the first, while the third starts after the first ends and can lie beside it. The search ends
  // because each earlier band occupies just one level.
  for (const Zone& zone : zones) {
    Band band{zone, zone.device >= 0 ? engine_.outputName(zone.device) : QStringLiteral("(none)")};
    // The lowest level no earlier band over any of its keys holds.
    const auto taken = [&] {
      return std::any_of(bands_.begin(), bands_.end(), [&](const Band& other) {
        return other.row == band.row && other.zone.lowKey <= zone.highKey &&
               zone.lowKey <= other.zone.highKey;
      });
    };
    while (taken())
      ++band.row;
    rows_ = std::max(rows_, band.row + 1);
    bands_.push_back(band);
  }
  updateLit();
  // The choice is kept by index, not by zone, and dropped when the index is past the end.
  // onSelected is called even if the number is the same, since the band behind it may be another.
  setSelected(selected_ < static_cast<int>(bands_.size()) ? selected_ : -1);
  QWidget::update();
}

void ZoneKeyboard::setSelected(int band) {
  selected_ = band;
  QWidget::update();
  if (onSelected) onSelected(band);
}

int ZoneKeyboard::bandAt(QPointF point) const {
  for (int band = static_cast<int>(bands_.size()) - 1; band >= 0; --band) {
    if (bandRect(bands_[static_cast<std::size_t>(band)]).contains(point)) return band;
  }
  return -1;
}

void ZoneKeyboard::mousePressEvent(QMouseEvent* event) {
  // A press beside the bands gives -1 and so clears the choice.
  setSelected(bandAt(event->position()));
}

// Qt sends a press before the double click, so the band has been selected by the time onActivated
// runs.
void ZoneKeyboard::mouseDoubleClickEvent(QMouseEvent* event) {
  const int band = bandAt(event->position());
  if (band >= 0 && onActivated) onActivated(band);
}

// Each channel has two 64-bit words, one bit per key: key 60 is bit 60 of the first, key 72 is bit
// 8 of the second. range() gives the part of the band's keys that falls in a word; for 60 to 72
// that is bits 60 to 63, then bits 0 to 8.
void ZoneKeyboard::updateLit() {
  const FrameRouter::KeysDown held = engine_.keysDown();
  bool changed = false;
  for (Band& band : bands_) {
    // Lit while a key in it is held on a channel it takes, from any input.
    const auto range = [&](int word) {
      const int low = std::max<int>(band.zone.lowKey - word * 64, 0);
      const int high = std::min<int>(band.zone.highKey - word * 64, 63);
      // The band has no key in this word. For keys 0 to 59 the second word would give high = -5
      // and a shift by 68, which is undefined for 64 bits.
      if (low > high) return std::uint64_t{0};
      return (~std::uint64_t{0} >> (63 - high)) & (~std::uint64_t{0} << low);
    };
    bool lit = false;
    for (int channel = 0; channel < 16 && !lit; ++channel) {
      // Zones count channels from 1, with 0 for all of them; the loop counts from 0.
      if (band.zone.channel != 0 && band.zone.channel != channel + 1) continue;
      for (int word = 0; word < 2 && !lit; ++word)
        lit = (held[static_cast<std::size_t>(channel * 2 + word)] & range(word)) != 0;
    }
    changed = changed || lit != band.lit;
    band.lit = lit;
  }
  // The timer comes here ten times a second, so a repaint is asked for only when some band
  // changed.
  if (changed) QWidget::update();
}

void ZoneKeyboard::showEvent(QShowEvent* event) {
  // The lit marks are not polled while hidden; this brings them up to date before the first tick.
  takeZones();
  litTimer_.start();
  QWidget::showEvent(event);
}

void ZoneKeyboard::hideEvent(QHideEvent* event) {
  litTimer_.stop();
  QWidget::hideEvent(event);
}

qreal ZoneKeyboard::keysTop() const {
  return static_cast<qreal>(height()) * 0.5;
}

QRectF ZoneKeyboard::keyRect(int key) const {
  // One pixel less than the width, to leave room for the last key's right outline. At a width of
  // 751 a white key is 10 wide: key 60 starts at 350, and black key 61, 6 wide, at 357, centred on
  // the border at 360.
  const qreal white = static_cast<qreal>(width() - 1) / kWhiteKeys;
  const qreal top = keysTop(), bottom = static_cast<qreal>(height() - 1);
  if (!isBlack(key)) return {whiteIndex(key) * white, top, white, bottom - top};
  const qreal black = white * 0.6;
  return {whiteIndex(key) * white - black / 2, top, black, (bottom - top) * 0.6};
}

QRectF ZoneKeyboard::bandRect(const Band& band) const {
  const qreal left = keyRect(band.zone.lowKey).left();
  const qreal right = keyRect(band.zone.highKey).right();
  // Levels rise by 16, the band's height and a gap of 2. With the keys' top at 60, level 0 covers
  // 44 to 58 and level 1 covers 28 to 42.
  const qreal bottom = keysTop() - 2 - band.row * (kBandHeight + 2);
  return {left, bottom - kBandHeight, right - left, kBandHeight};
}

void ZoneKeyboard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().window());
  // White keys first, then black in a second pass; in a single pass a white key would paint over
  // half of the black one before it.
  for (int key = 0; key < kKeys; ++key) {
    if (isBlack(key)) continue;
    painter.setPen(Qt::gray);
    painter.setBrush(Qt::white);
    painter.drawRect(keyRect(key));
  }
  painter.setBrush(Qt::black);
  for (int key = 0; key < kKeys; ++key) {
    if (isBlack(key)) painter.drawRect(keyRect(key));
  }
  // Middle C: a dot on its key and its name below the bands.
  const QRectF middle = keyRect(kMiddleC);
  painter.setBrush(Qt::red);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QPointF(middle.center().x(), middle.bottom() - 4), 2, 2);
  for (std::size_t index = 0; index < bands_.size(); ++index) {
    const Band& band = bands_[index];
    const QRectF area = bandRect(band);
    // Selection shows in the border's width and light in its colour and the fill, so a band can
    // show both at once.
    painter.setPen(QPen(band.lit || static_cast<int>(index) == selected_ ? Qt::black : Qt::darkGray,
                        static_cast<int>(index) == selected_ ? 3 : 1));
    painter.setBrush(bandColour(static_cast<int>(index), band.lit));
    painter.drawRoundedRect(area, 3, 3);
    painter.setPen(Qt::black);
    const QString name =
        fontMetrics().elidedText(band.device, Qt::ElideRight, static_cast<int>(area.width()) - 4);
    painter.drawText(area.adjusted(2, 0, -2, 0), Qt::AlignVCenter | Qt::AlignLeft, name);
  }
  if (bands_.empty()) {
    painter.setPen(palette().color(QPalette::Disabled, QPalette::WindowText));
    painter.drawText(QRectF(0, 0, width(), keysTop()), Qt::AlignCenter,
                     QStringLiteral("No zones: every channel follows its row"));
  }
}

bool ZoneKeyboard::event(QEvent* event) {
  // Only tooltips are handled here. Other events must reach QWidget::event, which passes them to
  // the mouse, paint and show handlers above.
  if (event->type() != QEvent::ToolTip) return QWidget::event(event);
  const auto* help = static_cast<QHelpEvent*>(event);
  for (const Band& band : bands_) {
    if (bandRect(band).contains(help->pos())) {
      QToolTip::showText(help->globalPos(), describe(band), this);
      return true;
    }
  }
  const QPointF at = help->pos();
  if (at.y() >= keysTop()) {
    for (int key = 0; key < kKeys; ++key) {
      // Black keys lie over the white ones.
      if (isBlack(key) && keyRect(key).contains(at)) {
        QToolTip::showText(help->globalPos(), zone_text::keyName(key), this);
        return true;
      }
    }
    for (int key = 0; key < kKeys; ++key) {
      if (!isBlack(key) && keyRect(key).contains(at)) {
        QToolTip::showText(help->globalPos(),
                           QStringLiteral("%1 (%2)").arg(zone_text::keyName(key)).arg(key), this);
        return true;
      }
    }
  }
  // Neither a band nor a key is under the mouse, so a tip left from another spot is taken down.
  QToolTip::hideText();
  event->ignore();
  return true;
}

}  // namespace tarvello
