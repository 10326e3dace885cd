#include "ui/UIFont.h"

#include "platform/ProfileFile.h"

namespace tarvello {

QFont UIFont::toQFont() const {
  QFont font(Name);
  font.setPointSize(Size > 0 ? Size : 9);
  font.setBold(Style & kBold);
  font.setItalic(Style & kItalic);
  font.setUnderline(Style & kUnderline);
  font.setStrikeOut(Style & kStrikeOut);
  return font;
}

QColor UIFont::textColor() const {
  const auto value = static_cast<std::uint32_t>(Color);
  if ((value >> 24) != 0) return {};
  return QColor(value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF);
}

void UIFont::assign(const QFont& font, const QColor& color) {
  Name = font.family();
  Size = font.pointSize() > 0 ? font.pointSize() : Size;
  Style = static_cast<std::uint8_t>((font.bold() ? kBold : 0) | (font.italic() ? kItalic : 0) |
                                    (font.underline() ? kUnderline : 0) |
                                    (font.strikeOut() ? kStrikeOut : 0));
  if (color.isValid()) {
    Color = static_cast<int>(static_cast<std::uint32_t>(color.red()) |
                             (static_cast<std::uint32_t>(color.green()) << 8) |
                             (static_cast<std::uint32_t>(color.blue()) << 16));
  }
}

void readFontFromIni(const QString& fileName, const QString& section, UIFont& font) {
  const ProfileFile ini(fileName);
  font.Charset = ini.readInteger(section, "Charset", font.Charset) & 0xFF;
  font.Color = ini.readInteger(section, "Color", font.Color);
  font.Name = ini.readString(section, "Name", font.Name);
  font.Orientation = ini.readInteger(section, "Orientation", font.Orientation);
  font.Pitch = ini.readInteger(section, "Pitch", font.Pitch) & 0xFF;
  font.Size = ini.readInteger(section, "Size", font.Size);
  font.Style = static_cast<std::uint8_t>(ini.readInteger(section, "Style", font.Style) & 0xFF);
}

void writeFontToIni(const QString& fileName, const QString& section, const UIFont& font) {
  ProfileFile ini(fileName);
  ini.writeInteger(section, "Charset", font.Charset & 0xFF);
  ini.writeInteger(section, "Color", font.Color);
  ini.writeString(section, "Name", font.Name);
  ini.writeInteger(section, "Orientation", font.Orientation);
  ini.writeInteger(section, "Pitch", font.Pitch & 0xFF);
  ini.writeInteger(section, "Size", font.Size);
  ini.writeInteger(section, "Style", font.Style);
  ini.commit();
}

}  // namespace tarvello
