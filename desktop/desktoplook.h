// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QFont>
#include <QIcon>
#include <QLocale>

class QCoreApplication;

// How the program looks and speaks on the desktop: one default face for
// every window, pictures by their freedesktop names, and Qt's own dialogs in
// the user's language.
namespace parlo {

// The icon theme the package recommends, used where the desktop's own theme
// lacks a picture.
inline constexpr char kFallbackIconTheme[] = "breeze";

inline constexpr char kDesignedFace[] = "MS Sans Serif";
// The free face with Arial's metrics, the nearest to the designed one.
inline constexpr char kStandInFace[] = "Liberation Sans";

// The designed face at the given size where a desktop has it, else the
// stand-in.
QFont sansSerif(int pointSize);

// Loads Qt's translations for `locale` (its font, colour and file dialogs),
// sets the fallback icon theme and makes the stand-in face take the
// designed one's place wherever a font names it (stored history fonts).
// Returns whether a translation was found.
bool setUpDesktopLook(QCoreApplication& app, const QLocale& locale = QLocale::system());

// A picture from the desktop's icon theme, or the fallback theme's.
QIcon themeIcon(const char* name);

} // namespace parlo
