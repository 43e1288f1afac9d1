// SPDX-License-Identifier: GPL-3.0-or-later
#include "parloicon.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>

namespace parlo {
namespace {

// The drawing of desktop/icons/make_icon.py, on its 32-unit grid.
constexpr qreal kGrid = 32;
constexpr QColor kFill(0x00, 0x80, 0x80);

// The tail starts at y = 20, inside the body that ends at y = 22, so the two shapes overlap.
// Uniting them leaves a single outline; drawn separately, their edges would cross inside the
// bubble.
QPainterPath bubble() {
    QPainterPath body;
    body.addRoundedRect(QRectF(2, 3, 27, 19), 6, 6);
    QPainterPath tail;
    tail.moveTo(8, 20);
    tail.lineTo(17, 20);
    tail.lineTo(5, 29.5);
    tail.closeSubpath();
    return body.united(tail).simplified();
}

constexpr QColor kUnread(0xE0, 0x20, 0x20);

// Fits the square drawing to the shorter side and centres it: a 64x32 rect gives scale 1 and puts
// the drawing at x 16 to 48.
void draw(QPainter& painter, const QRectF& rect, QIcon::Mode mode, bool unread) {
    const qreal scale = std::min(rect.width(), rect.height()) / kGrid;
    // An empty rect has nothing to draw, and the pen widths below divide by the scale.
    if (scale <= 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Moves before scaling, so this offset is in the painter's own units; everything after it is
    // in grid units.
    painter.translate(rect.center() - QPointF(kGrid, kGrid) * scale / 2);
    painter.scale(scale, scale);
    if (mode == QIcon::Disabled)
        painter.setOpacity(0.45);
    // The outline keeps at least one device pixel, so small sizes keep their edge.
    const qreal outline = std::max(1.0, 1.0 / scale);
    // At 16 pixels the scale is 0.5, so the pen is 2 grid units wide, which is one pixel.
    painter.setPen(QPen(Qt::black, outline, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(mode == QIcon::Selected ? kFill.lighter(125) : kFill);
    painter.drawPath(bubble());
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    for (const qreal x : {9.5, 15.5, 21.5})
        painter.drawEllipse(QPointF(x, 12.5), 1.8, 1.8);
    if (unread) {
        // A red dot over the bubble's corner, ringed so it reads on any panel.
        painter.setPen(QPen(Qt::white, std::max(1.5, 1.5 / scale)));
        painter.setBrush(kUnread);
        painter.drawEllipse(QPointF(25, 7), 6.5, 6.5);
    }
    painter.restore();
}

class ParloIconEngine : public QIconEngine {
public:
    explicit ParloIconEngine(bool unread) : unread_(unread) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        draw(*painter, rect, mode, unread_);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        // A new QPixmap has undefined contents, and the drawing leaves its corners untouched.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(), size), mode, state);
        return pixmap;
    }

    // The drawing is square, so a 48x32 request is answered with 32x32.
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (const int side : ParloIconSizes())
            sizes << QSize(side, side);
        return sizes;
    }

    QString key() const override { return QStringLiteral("parlo"); }
    // QIcon clones its engine when a shared icon is about to be changed; the copy must keep its
    // dot.
    QIconEngine* clone() const override { return new ParloIconEngine(unread_); }

private:
    const bool unread_;
};

} // namespace

QList<int> ParloIconSizes() {
    return {16, 22, 24, 32, 48, 64, 128, 256};
}

// QIcon takes ownership of the engine.
QIcon ParloIcon() {
    return QIcon(new ParloIconEngine(false));
}

QIcon ParloUnreadIcon() {
    return QIcon(new ParloIconEngine(true));
}

} // namespace parlo
