// SPDX-License-Identifier: GPL-3.0-or-later
#include "desktoplook.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QStandardPaths>
#include <QTranslator>
#include <memory>

namespace parlo {

QFont sansSerif(int pointSize) {
    QFont font;
    font.setFamilies({QString::fromLatin1(kDesignedFace), QString::fromLatin1(kStandInFace)});
    font.setPointSize(pointSize);
    return font;
}

bool setUpDesktopLook(QCoreApplication& app, const QLocale& locale) {
    // Stored history fonts name the designed face too.
    QFont::insertSubstitution(QString::fromLatin1(kDesignedFace),
                              QString::fromLatin1(kStandInFace));
    // Where the desktop keeps icon themes; a platform without a desktop
    // theme (offscreen) would look in none of them.
    QStringList iconPaths = QIcon::themeSearchPaths();
    for (const QString& dir :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, QStringLiteral("icons"),
                                   QStandardPaths::LocateDirectory))
        if (!iconPaths.contains(dir) && !iconPaths.contains(dir + u'/'))
            iconPaths << dir;
    QIcon::setThemeSearchPaths(iconPaths);
    // No theme at all is the freedesktop default one; Qt looks for the
    // fallback only after a theme.
    if (QIcon::themeName().isEmpty())
        QIcon::setThemeName(QStringLiteral("hicolor"));
    QIcon::setFallbackThemeName(QString::fromLatin1(kFallbackIconTheme));
    // "qt" covers qtbase, where the system dialogs live.
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(locale, QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    // The application keeps it for the rest of the run.
    translator->setParent(&app);
    QCoreApplication::installTranslator(translator.release());
    return true;
}

QIcon themeIcon(const char* name) {
    return QIcon::fromTheme(QString::fromLatin1(name));
}

} // namespace parlo
