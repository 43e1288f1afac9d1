// SPDX-License-Identifier: GPL-3.0-or-later
// Qt's Fusion style with a dark palette: the buttons' pictures must stand
// out from the dark button face, as they do from a light one.
#include "core/messenger.h"
#include "formfixture.h"
#include "ui/listsdialog.h"
#include "ui/pictures.h"

#include <QApplication>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>

namespace {

// The mean lightness of the picture's opaque pixels.
int lightness(const QIcon& icon) {
    const QImage image = icon.pixmap(16).toImage();
    long sum = 0, count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor pixel = image.pixelColor(x, y); pixel.alpha() > 128) {
                sum += pixel.lightness();
                ++count;
            }
    return count ? int(sum / count) : -1;
}

QPalette darkPalette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    return dark;
}

TEST(DarkPalette, PicturesStandOutFromTheButtonFace) {
    formtest::DesktopLook look;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette light = QApplication::palette();
    const parlo::Picture pictures[] = {parlo::Picture::Ok, parlo::Picture::Cancel};
    for (const auto& [palette, name] : {std::pair{light, "light"}, {darkPalette(), "dark"}}) {
        QApplication::setPalette(palette);
        const int face = palette.color(QPalette::Button).lightness();
        for (const parlo::Picture which : pictures) {
            const int shown = lightness(parlo::picture(which));
            ASSERT_GE(shown, 0) << name;
            EXPECT_GT(std::abs(shown - face), 60)
                << name << " palette, picture " << int(which) << ": " << shown << " on " << face;
        }
    }
    QApplication::setPalette(light);
}

// The lists dialog's captions are black on a light face, and stay readable
// on a dark one.
TEST(DarkPalette, ListsDialogCaptionsStandOutFromTheButtonFace) {
    formtest::DesktopLook look;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette light = QApplication::palette();
    TMessenger core;
    for (const auto& [palette, name] : {std::pair{light, "light"}, {darkPalette(), "dark"}}) {
        QApplication::setPalette(palette);
        TForm3 dialog(core);
        for (const QPushButton* button : {dialog.BitBtn1, dialog.BitBtn2}) {
            const QPalette shown = button->palette();
            const int face = shown.color(QPalette::Button).lightness();
            const int caption = shown.color(QPalette::ButtonText).lightness();
            EXPECT_GT(std::abs(caption - face), 100) << name << ": " << caption << " on " << face;
        }
    }
    QApplication::setPalette(light);
}

} // namespace
