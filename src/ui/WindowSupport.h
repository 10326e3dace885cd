#pragma once

#include <QString>

class QWidget;

namespace tarvello {

struct UIFont;

// A window's stored position: "Left" and "Top" of its own section, 0 when absent; used
// unchanged, also off the screen.
void LoadWindowPosition(QWidget& window, const QString& iniFileName, const QString& section);
// Runs while the window is destroyed: a write that fails is reported, not raised.
void SaveWindowPosition(const QWidget& window, const QString& iniFileName, const QString& section);

// Gives the window the font and, for an RGB colour, the text colour; its controls follow.
void ApplyWindowFont(QWidget& window, const UIFont& font);

}  // namespace tarvello
