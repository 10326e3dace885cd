#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <cstdint>

namespace tarvello {

// The user's font with the seven properties the settings file stores. Properties Qt has no
// use for (Charset, Orientation, Pitch) are kept and stored unchanged.
struct UIFont {
  static constexpr int kWindowTextColor = static_cast<int>(0xFF000008);  // a system colour
  static constexpr std::uint8_t kBold = 1, kItalic = 2, kUnderline = 4, kStrikeOut = 8;

  int Charset = 1;
  int Color = kWindowTextColor;
  QString Name;
  int Orientation = 0;
  int Pitch = 0;
  int Size = 9;
  std::uint8_t Style = 0;

  QFont toQFont() const;
  // The text colour, or an invalid colour for a system colour (the palette's own then).
  QColor textColor() const;
  // Takes the face, size and style of font and the RGB colour; keeps the other properties.
  void assign(const QFont& font, const QColor& color);

  friend bool operator==(const UIFont&, const UIFont&) = default;
};

void readFontFromIni(const QString& fileName, const QString& section, UIFont& font);
void writeFontToIni(const QString& fileName, const QString& section, const UIFont& font);

}  // namespace tarvello
