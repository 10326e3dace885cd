#include "WindowSupport.h"

#include <QWidget>

#include "ErrorReport.h"
#include "ProfileFile.h"
#include "UIFont.h"

namespace tarvello {

void LoadWindowPosition(QWidget& window, const QString& iniFileName, const QString& section) {
  const ProfileFile ini(iniFileName);
  window.move(ini.readInteger(section, "Left", 0), ini.readInteger(section, "Top", 0));
}

void SaveWindowPosition(const QWidget& window, const QString& iniFileName, const QString& section) {
  StoreReportingErrors([&] {
    ProfileFile ini(iniFileName);
    ini.writeInteger(section, "Left", window.x());
    ini.writeInteger(section, "Top", window.y());
    ini.commit();
  });
}

void ApplyWindowFont(QWidget& window, const UIFont& font) {
  window.setFont(font.toQFont());
  QPalette palette = window.palette();
  const QColor color = font.textColor();
  const QColor text = color.isValid() ? color : QPalette().color(QPalette::WindowText);
  palette.setColor(QPalette::WindowText, text);
  palette.setColor(QPalette::Text, text);
  palette.setColor(QPalette::ButtonText, text);
  window.setPalette(palette);
}

}  // namespace tarvello
