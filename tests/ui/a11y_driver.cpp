// SPDX-License-Identifier: GPL-3.0-or-later
// Opens the main window and, by the first argument, one of its dialogs
// ("settings", "lists", "about"), as the menu commands do, and runs until it
// is killed: tests/ui/a11y_walk.py reads the windows through the
// accessibility bus meanwhile. With --dark first, everything is drawn in
// Qt's Fusion style with its dark palette (scripts/screenshots.sh).
#include "darkpalette.h"
#include "desktop/desktoplook.h"
#include "desktop/parloicon.h"
#include "ui/aboutwindow.h"
#include "ui/listsdialog.h"
#include "ui/mainwindow.h"
#include "ui/settingsdialog.h"

#include <QApplication>
#include <QStyleFactory>
#include <QTimer>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Parlo"));
    QApplication::setWindowIcon(parlo::ParloIcon());
    QApplication::setQuitOnLastWindowClosed(false);
    parlo::setUpDesktopLook(app);
    int first = 1;
    if (argc > first && QByteArray(argv[first]) == "--dark") {
        // Before any window: pictures follow the palette they are made under.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(formtest::fusionDarkPalette());
        ++first;
    }
    const QString which = argc > first ? QString::fromLocal8Bit(argv[first]) : QString();

    TForm1 form1;
    TForm2 form2(*form1.Core);
    TForm3 form3(*form1.Core);
    TForm4 form4;
    form1.Form2 = &form2;
    form1.Form3 = &form3;
    form1.Form4 = &form4;
    form1.TrayIcon1Click(nullptr);

    QTimer::singleShot(0, &form1, [&form1, which] {
        if (which == QLatin1String("settings"))
            form1.N5Click(form1.N5);
        else if (which == QLatin1String("lists"))
            form1.N6Click(form1.N6);
        else if (which == QLatin1String("about"))
            form1.About1Click(form1.About1);
        else if (!which.isEmpty())
            std::fprintf(stderr, "a11y_driver: no dialog called %s\n", qPrintable(which));
    });
    return QApplication::exec();
}
