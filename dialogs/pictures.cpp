/*
 * Maps a Picture to an icon of the desktop theme, or to an empty icon for None. The two font
 * pictures share one base icon and differ in the arrow that withBadge paints over it.
 */
#include "pictures.h"

#include "platform/desktoplook.h"

#include <QPainter>
#include <QPixmap>

namespace parlo {
namespace {

// `base` with `badge` small in its lower right corner.
QIcon withBadge(const QIcon& base, const QIcon& badge) {
    // A null icon gives null pixmaps, which cannot be painted on.
    if (base.isNull())
        return base;
    QIcon combined;
    for (const int size : {16, 22, 32}) {
        QPixmap pixmap = base.pixmap(size);
        QPainter painter(&pixmap);
        // Size 16 gives a 10 pixel badge at 6, 6; size 22 rounds down to 13, at 9, 9.
        const int badgeSize = size * 5 / 8;
        painter.drawPixmap(size - badgeSize, size - badgeSize, badge.pixmap(badgeSize));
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
        return withBadge(themeIcon("preferences-desktop-font"), themeIcon("go-down"));
    case Picture::OutgoingFont:
        return withBadge(themeIcon("preferences-desktop-font"), themeIcon("go-up"));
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
