/*
 * Turns a zone's keys, ranges and velocity curve into settings text and back. The parsers ignore
 * spaces around a value and answer text they cannot take with an empty optional or false. Ranges
 * are built on the same key and number notation as single values, so a range the writers produce
 * from MIDI values reads back as the same two ends.
 */
#include "engine/ZoneText.h"

#include <array>

namespace tarvello::zone_text {
namespace {

constexpr std::array<const char*, 12> kNoteNames{"C",  "C#", "D",  "D#", "E",  "F",
                                                 "F#", "G",  "G#", "A",  "A#", "B"};
constexpr int kLowestOctave = -1;

std::optional<int> parseNumber(const QString& text, int lowest, int highest) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  if (!ok || value < lowest || value > highest) return std::nullopt;
  return value;
}

}  // namespace

// A first digit means a plain number; otherwise a letter, an optional # or b and an octave are
// read in that order. The letter may be small, but a b after it is a flat: bb3 is B flat, (3 + 1)
// * 12 + 10 = 58.
std::optional<int> parseKey(const QString& text) {
  const QString key = text.trimmed();
  if (key.isEmpty()) return std::nullopt;
  if (key[0].isDigit()) return parseNumber(key, 0, 127);
  static constexpr std::array<int, 7> kPitches{9, 11, 0, 2, 4, 5, 7};  // A to G
  const QChar letter = key[0].toUpper();
  if (letter < u'A' || letter > u'G') return std::nullopt;
  int pitch = kPitches[static_cast<std::size_t>(letter.unicode() - u'A')];
  qsizetype at = 1;
  if (at < key.size() && key[at] == u'#') {
    ++pitch;
    ++at;
  } else if (at < key.size() && key[at] == u'b') {
    --pitch;
    ++at;
  }
  const std::optional<int> octave = parseNumber(key.mid(at), kLowestOctave, 9);
  // parseNumber trims its text, so this refuses a gap inside the name, as in C 4.
  if (!octave || key.mid(at).trimmed() != key.mid(at)) return std::nullopt;
  const int number = (*octave - kLowestOctave) * 12 + pitch;
  // The accidental can leave the range at either end: Cb-1 gives -1 and G#9 gives 128.
  if (number < 0 || number > 127) return std::nullopt;
  return number;
}

// Black keys are written as sharps, so Db4 comes back as C#4: 61 % 12 is 1 and 61 / 12 - 1 is 4.
QString keyName(int key) {
  return QString::fromLatin1(kNoteNames[static_cast<std::size_t>(key % 12)]) +
         QString::number(key / 12 + kLowestOctave);
}

std::optional<std::pair<int, int>> parseRange(const QString& text, int lowest, int highest,
                                              bool keys) {
  const qsizetype dots = text.indexOf(QStringLiteral(".."));
  const QString lowText = dots < 0 ? text : text.left(dots);
  // Without dots both ends read the whole text, so C4 becomes 60 to 60.
  const QString highText = dots < 0 ? text : text.mid(dots + 2);
  const auto parse = [&](const QString& value) {
    return keys ? parseKey(value) : parseNumber(value, lowest, highest);
  };
  const std::optional<int> low = parse(lowText), high = parse(highText);
  if (!low || !high || *low > *high || *low < lowest || *high > highest) return std::nullopt;
  return std::make_pair(*low, *high);
}

QString rangeText(int low, int high, bool keys) {
  const auto text = [keys](int value) { return keys ? keyName(value) : QString::number(value); };
  return text(low) + QStringLiteral("..") + text(high);
}

bool parseCurve(const QString& text, Zone& zone) {
  const QString curve = text.trimmed().toLower();
  if (curve == u"linear") {
    zone.curve = VelocityCurve::Linear;
  } else if (curve == u"soft") {
    zone.curve = VelocityCurve::Soft;
  } else if (curve == u"hard") {
    zone.curve = VelocityCurve::Hard;
  } else if (curve.startsWith(u"fixed:")) {
    const std::optional<int> velocity = parseNumber(curve.mid(6), 1, 127);
    // Checked before either field is written, which keeps the zone unchanged on fixed:0 or
    // fixed:200.
    if (!velocity) return false;
    zone.curve = VelocityCurve::Fixed;
    zone.fixedVelocity = static_cast<std::uint8_t>(*velocity);
  } else {
    return false;
  }
  return true;
}

QString curveText(const Zone& zone) {
  switch (zone.curve) {
    case VelocityCurve::Soft:
      return QStringLiteral("soft");
    case VelocityCurve::Hard:
      return QStringLiteral("hard");
    case VelocityCurve::Fixed:
      return QStringLiteral("fixed:%1").arg(zone.fixedVelocity);
    case VelocityCurve::Linear:
      break;
  }
  return QStringLiteral("linear");
}

}  // namespace tarvello::zone_text
