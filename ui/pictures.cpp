// SPDX-License-Identifier: GPL-3.0-or-later
#include "pictures.h"

#include "desktop/desktoplook.h"

#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QTransform>

namespace parlo {
namespace {

enum class Arrow { In, Out };

// `base` with a small arrow in its lower right corner: green and pointing
// down for what comes in, orange and pointing up for what goes out. Drawn
// here, so it shows on any theme's picture.
QIcon withArrow(const QIcon& base, Arrow arrow) {
    if (base.isNull())
        return base;
    QIcon combined;
    for (const int size : {16, 22, 32}) {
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
        return withArrow(themeIcon("preferences-desktop-font"), Arrow::In);
    case Picture::OutgoingFont:
        return withArrow(themeIcon("preferences-desktop-font"), Arrow::Out);
    case Picture::Colour:
        return themeIcon("preferences-desktop-color");
    case Picture::Sound:
        return themeIcon("audio-x-generic");
    case Picture::Ok:
        return themeIcon("dialog-ok");
    case Picture::Cancel:
        return themeIcon("dialog-cancel");
    }
    return {};
}

} // namespace parlo
