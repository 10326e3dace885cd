#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <cstdint>

namespace tarvello {

// The user's font with the seven properties the settings file stores. Properties Qt has no
// use for (charset, orientation, pitch) are kept and stored unchanged.
struct UIFont {
  static constexpr int kWindowTextColor = static_cast<int>(0xFF000008);  // a system colour
  static constexpr std::uint8_t kBold = 1, kItalic = 2, kUnderline = 4, kStrikeOut = 8;

  int charset = 1;
  int color = kWindowTextColor;
  QString name;
  int orientation = 0;
  int pitch = 0;
  int size = 9;
  std::uint8_t style = 0;

  QFont toQFont() const;
  // The text colour, or an invalid colour for a system colour (the palette's own then).
  QColor textColor() const;
  // Takes the face, size and style of font and the RGB colour rgb; keeps the other properties.
  void assign(const QFont& font, const QColor& rgb);

  friend bool operator==(const UIFont&, const UIFont&) = default;
};

void readFontFromIni(const QString& fileName, const QString& section, UIFont& font);
void writeFontToIni(const QString& fileName, const QString& section, const UIFont& font);

}  // namespace tarvello
