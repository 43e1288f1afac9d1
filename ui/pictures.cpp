// SPDX-License-Identifier: GPL-3.0-or-later
#include "pictures.h"

#include "desktop/desktoplook.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPolygonF>
#include <QTransform>
#include <cstdlib>

namespace parlo {
namespace {

enum class Arrow { In, Out };

// Dark grey and nothing else: a symbolic picture, drawn for light themes.
bool darkMonochrome(const QImage& image) {
    bool any = false;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() < 32)
                continue;
            if (pixel.hslSaturation() > 60 || pixel.lightness() > 110)
                return false;
            any = true;
        }
    return any;
}

// Under a dark palette a symbolic picture would be dark on a dark button:
// it is drawn again in the palette's button text colour. Coloured pictures
// read on either and stay as they are.
QIcon followPalette(const QIcon& icon) {
    const QColor text = QGuiApplication::palette().color(QPalette::ButtonText);
    if (icon.isNull() || text.lightness() < 128)
        return icon;
    QIcon tinted;
    for (const int size : {16, 22, 32, 48, 64}) {
        QImage image =
            icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        if (!darkMonochrome(image))
            return icon;
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), text);
        painter.end();
        tinted.addPixmap(QPixmap::fromImage(image));
    }
    return tinted;
}

// `base` with a small arrow in its lower right corner: green and pointing
// down for what comes in, orange and pointing up for what goes out. Drawn
// here, so it shows on any theme's picture.
QIcon withArrow(const QIcon& base, Arrow arrow) {
    if (base.isNull())
        return base;
    QIcon combined;
    for (const int size : {16, 22, 32, 44, 64}) {
        QPixmap pixmap = base.pixmap(size);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(size / 16.0, size / 16.0);
        // Pointing down within a 7x8 box at the lower right; flipped for up.
        QPolygonF shape({{12.5, 16}, {16, 12}, {14, 12}, {14, 8}, {11, 8}, {11, 12}, {9, 12}});
        if (arrow == Arrow::Out)
            shape = QTransform(1, 0, 0, -1, 0, 24).map(shape);
        painter.setPen(QPen(Qt::white, 1));
        painter.setBrush(arrow == Arrow::In ? QColor(0x2E, 0x9E, 0x3E) : QColor(0xE0, 0x7A, 0x1F));
        painter.drawPolygon(shape);
        painter.end();
        combined.addPixmap(pixmap);
    }
    return combined;
}

} // namespace

QIcon picture(Picture which) {
    switch (which) {
    case Picture::None:
        break;
    case Picture::IncomingFont:
        return withArrow(followPalette(themeIcon("preferences-desktop-font")), Arrow::In);
    case Picture::OutgoingFont:
        return withArrow(followPalette(themeIcon("preferences-desktop-font")), Arrow::Out);
    case Picture::Colour:
        return followPalette(themeIcon("preferences-desktop-color"));
    case Picture::Sound:
        return followPalette(themeIcon("audio-x-generic"));
    case Picture::Ok:
        return followPalette(themeIcon("dialog-ok"));
    case Picture::Cancel:
        return followPalette(themeIcon("dialog-cancel"));
    }
    return {};
}

void showCheckBoxes(QWidget* root) {
    QList<QCheckBox*> boxes = root->findChildren<QCheckBox*>();
    if (auto* box = qobject_cast<QCheckBox*>(root))
        boxes.append(box);
    for (QCheckBox* box : boxes) {
        QPalette palette = box->palette();
        const QColor window = palette.color(QPalette::Window);
        const QColor fill = palette.color(QPalette::Base);
        if (window.lightness() >= 128 || std::abs(fill.lightness() - window.lightness()) >= 40)
            continue;
        palette.setColor(QPalette::Base, window.lighter(180));
        box->setPalette(palette);
    }
}

} // namespace parlo
