// SPDX-License-Identifier: GPL-3.0-or-later
// Qt's Fusion style with a dark palette: the buttons' pictures must stand
// out from the dark button face, as they do from a light one.
#include "core/messenger.h"
#include "darkpalette.h"
#include "formfixture.h"
#include "ui/listsdialog.h"
#include "ui/pictures.h"
#include "ui/settingsdialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <algorithm>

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
    return formtest::fusionDarkPalette();
}

// The largest lightness difference between two drawings of one widget,
// pixel by pixel: how strongly a tick stands out from the empty box.
int strongestChange(const QImage& image, const QImage& other) {
    int strongest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            strongest = std::max(strongest, std::abs(image.pixelColor(x, y).lightness() -
                                                     other.pixelColor(x, y).lightness()));
    return strongest;
}

// The largest lightness difference between a pixel of `image` and `face`.
int strongestEdge(const QImage& image, const QColor& face) {
    int strongest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            strongest = std::max(strongest,
                                 std::abs(image.pixelColor(x, y).lightness() - face.lightness()));
    return strongest;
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

// The settings dialog: its check boxes show, ticked or not, and its samples
// of the two fonts read on their background. The design's first colours
// (dark blue and dark red on the button face) are dark on a dark face.
TEST(DarkPalette, SettingsDialogCheckBoxesAndSamplesShow) {
    formtest::DesktopLook look;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QPalette light = QApplication::palette();
    TMessenger core;
    struct Colours {
        TColor incoming, outgoing, background;
    };
    const Colours table[] = {
        {0x800000, 0x000080, clBtnFace}, // as at first start
        {clWindowText, clWindowText, clBtnFace},
        {0x00FFFF, 0x000000, clWindow}, // yellow on a theme's (light or dark) window
    };
    for (const auto& [palette, name] :
         {std::pair{light, std::string("light")}, {darkPalette(), std::string("dark")}}) {
        QApplication::setPalette(palette);
        TForm2 dialog(core);
        const QColor face = dialog.palette().color(QPalette::Window);
        for (QCheckBox* box : {dialog.CheckBox1, dialog.CheckBox2, dialog.CheckBox3}) {
            // The box alone, without its caption.
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect indicator =
                box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            box->setChecked(false);
            const QImage unticked = box->grab(indicator).toImage();
            box->setChecked(true);
            const QImage ticked = box->grab(indicator).toImage();
            const std::string which = name + (": " + box->objectName().toStdString());
            EXPECT_GT(strongestEdge(unticked, face), 35) << which << " unticked is not seen";
            EXPECT_GT(strongestChange(ticked, unticked), 90) << which << " tick is not seen";
        }
        for (const Colours& colours : table) {
            TSettings settings;
            settings.IncomingFont.Color = colours.incoming;
            settings.OutgoingFont.Color = colours.outgoing;
            settings.BackgroundColor = colours.background;
            dialog.Load(settings);
            for (const QLineEdit* sample : {dialog.Edit1, dialog.Edit2}) {
                const QPalette shown = sample->palette();
                const int text = shown.color(QPalette::Text).lightness();
                const int background = shown.color(QPalette::Base).lightness();
                EXPECT_GT(std::abs(text - background), 60)
                    << name << ": " << sample->objectName().toStdString() << " " << std::hex
                    << colours.incoming << "/" << colours.outgoing << " on " << colours.background
                    << ": " << std::dec << text << " on " << background;
            }
        }
        // Two colours of the user's own are shown as chosen, readable or not.
        TSettings chosen;
        chosen.IncomingFont.Color = 0x800000;
        chosen.BackgroundColor = 0x000000;
        dialog.Load(chosen);
        EXPECT_EQ(dialog.Edit2->palette().color(QPalette::Text), QColor(0, 0, 0x80)) << name;
    }
    QApplication::setPalette(light);
}

} // namespace
