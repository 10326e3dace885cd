/*
 * Converts the stored font to and from Qt's types and moves it between memory and the settings
 * file. Reading passes each field's present value along as the fallback, so the caller's font
 * supplies the defaults.
 */
#include "ui/UIFont.h"

#include "platform/ProfileFile.h"

namespace tarvello {

QFont UIFont::toQFont() const {
  QFont font(name);
  // Qt needs a point size above 0, so a stored 0 or negative size becomes 9.
  font.setPointSize(size > 0 ? size : 9);
  font.setBold(style & kBold);
  font.setItalic(style & kItalic);
  font.setUnderline(style & kUnderline);
  font.setStrikeOut(style & kStrikeOut);
  return font;
}

QColor UIFont::textColor() const {
  const auto value = static_cast<std::uint32_t>(color);
  // Red is the lowest byte: 0x000000FF gives pure red. kWindowTextColor, 0xFF000008, has its top
  // byte set and gives an invalid colour.
  if ((value >> 24) != 0) return {};
  return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
}

void UIFont::assign(const QFont& font, const QColor& rgb) {
  name = font.family();
  // pointSize is -1 for a font sized in pixels; the old size is kept then.
  size = font.pointSize() > 0 ? font.pointSize() : size;
  style = static_cast<std::uint8_t>((font.bold() ? kBold : 0) | (font.italic() ? kItalic : 0) |
                                    (font.underline() ? kUnderline : 0) |
                                    (font.strikeOut() ? kStrikeOut : 0));
  // An invalid rgb leaves a system colour in place. Red 255, green 128, blue 0 packs to 0x0080FF.
  if (rgb.isValid()) {
    color = static_cast<int>(static_cast<std::uint32_t>(rgb.red()) |
                             (static_cast<std::uint32_t>(rgb.green()) << 8) |
                             (static_cast<std::uint32_t>(rgb.blue()) << 16));
  }
}

void readFontFromIni(const QString& fileName, const QString& section, UIFont& font) {
  const ProfileFile ini(fileName);
  // The mask keeps the value in one byte, so a stored 256 becomes 0.
  font.charset = ini.readInteger(section, "Charset", font.charset) & 0xFF;
  font.color = ini.readInteger(section, "Color", font.color);
  font.name = ini.readString(section, "Name", font.name);
  font.orientation = ini.readInteger(section, "Orientation", font.orientation);
  font.pitch = ini.readInteger(section, "Pitch", font.pitch) & 0xFF;
  font.size = ini.readInteger(section, "Size", font.size);
  font.style = static_cast<std::uint8_t>(ini.readInteger(section, "Style", font.style) & 0xFF);
}

void writeFontToIni(const QString& fileName, const QString& section, const UIFont& font) {
  ProfileFile ini(fileName);
  ini.writeInteger(section, "Charset", font.charset & 0xFF);
  ini.writeInteger(section, "Color", font.color);
  ini.writeString(section, "Name", font.name);
  ini.writeInteger(section, "Orientation", font.orientation);
  ini.writeInteger(section, "Pitch", font.pitch & 0xFF);
  ini.writeInteger(section, "Size", font.size);
  ini.writeInteger(section, "Style", font.style);
  ini.commit();
}

}  // namespace tarvello
