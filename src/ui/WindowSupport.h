#pragma once

#include <qnamespace.h>
#include <QString>

class QWidget;

namespace tarvello {

struct UIFont;

// The frame of the program's dialogs: a title and a close button, and a size the user cannot
// change.
inline constexpr Qt::WindowFlags kFixedDialogFlags =
    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;

// A window's stored position: "Left" and "Top" of its own section, used as stored while it
// lies on a screen, and moved onto the nearest screen when it lies on none (a monitor was
// unplugged). Without one, the window is placed when it is first shown, where a desktop puts
// a new window: centred on its screen, or over the window placeOver names.
void loadWindowPosition(QWidget& window, const QString& iniFileName, const QString& section);
// A window still waiting for its first place is centred over this one when it shows.
void placeOver(QWidget& window, const QWidget& over);
// For a window that stores no place: centred over `over` when it is first shown.
void placeOnFirstShow(QWidget& window, const QWidget& over);
// Runs while the window is destroyed: a write that fails is reported, not raised. A window
// that was never placed (never shown, nothing stored) stores nothing, so that it is placed
// anew next time.
void saveWindowPosition(const QWidget& window, const QString& iniFileName, const QString& section);

// Gives the window the font and, for an RGB colour, the text colour; its controls follow.
void applyWindowFont(QWidget& window, const UIFont& font);

}  // namespace tarvello
