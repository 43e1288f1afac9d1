// SPDX-License-Identifier: GPL-3.0-or-later
// The program's icon is drawn at every size it is asked for, as the drawing
// in desktop/icons/parlo.svg: compared pixel by pixel with that file
// rendered at the same size.
#include "desktop/parloicon.h"

#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <gtest/gtest.h>

namespace {

QImage fromSvg(int side) {
    QSvgRenderer renderer(QString::fromLatin1(parlo::kParloSvgPath));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    return image;
}

// The share of pixels whose colour or coverage differs by more than a
// quarter of the range.
double differing(const QImage& a, const QImage& b) {
    const QImage x = a.convertToFormat(QImage::Format_ARGB32);
    const QImage y = b.convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int row = 0; row < x.height(); ++row)
        for (int col = 0; col < x.width(); ++col) {
            const QRgb p = x.pixel(col, row);
            const QRgb q = y.pixel(col, row);
            const int most =
                std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
            count += most > 64;
        }
    return double(count) / (x.width() * x.height());
}

TEST(ParloIconSizes, ListsTheHicolorSizes) {
    const QIcon icon = parlo::ParloIcon();
    QList<int> listed;
    for (const QSize& size : icon.availableSizes()) {
        EXPECT_EQ(size.width(), size.height());
        listed << size.width();
    }
    EXPECT_EQ(listed, (QList<int>{16, 22, 24, 32, 48, 64, 128, 256}));
}

// Each size, the listed ones and those a panel at scale 2 asks for (44, 96),
// is drawn at that size as the scalable drawing is, not scaled from another.
TEST(ParloIconSizes, EverySizeIsTheDrawing) {
    const QIcon icon = parlo::ParloIcon();
    for (const int side : {16, 22, 24, 32, 44, 48, 64, 96, 128, 256}) {
        SCOPED_TRACE(side);
        const QImage image = icon.pixmap(QSize(side, side)).toImage();
        ASSERT_EQ(image.size(), QSize(side, side));
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        // The bubble's middle is teal, a dot is white.
        EXPECT_EQ(image.pixelColor(side / 2, side * 17 / 32), QColor(0, 128, 128));
        EXPECT_GT(image.pixelColor(side * 19 / 64, side * 25 / 64).lightness(), 240);
        EXPECT_LT(differing(image, fromSvg(side)), side <= 24 ? 0.08 : 0.03);
    }
}

// At a device pixel ratio of 2 the pixmap has twice the pixels, not a
// doubled copy of the small one.
TEST(ParloIconSizes, SharpAtScaleTwo) {
    const QIcon icon = parlo::ParloIcon();
    const QPixmap pixmap = icon.pixmap(QSize(22, 22), 2.0);
    EXPECT_EQ(pixmap.size(), QSize(44, 44));
    EXPECT_EQ(pixmap.devicePixelRatio(), 2.0);
    EXPECT_LT(differing(pixmap.toImage(), fromSvg(44)), 0.03);
}

} // namespace

TEST(ParloUnreadIcon, TheSameBubbleWithARedDotAtEverySize) {
    for (const int side : parlo::ParloIconSizes()) {
        SCOPED_TRACE(side);
        const QImage plain = parlo::ParloIcon().pixmap(side).toImage();
        const QImage unread = parlo::ParloUnreadIcon().pixmap(side).toImage();
        const QRgb dot = unread.pixel(side * 25 / 32, side * 7 / 32);
        EXPECT_GT(qRed(dot), 180);
        EXPECT_LT(qGreen(dot), 80);
        EXPECT_NE(plain.pixel(side * 25 / 32, side * 7 / 32), dot);
        // The rest of the bubble, its lower left, is the same drawing.
        EXPECT_EQ(plain.copy(0, side / 2, side / 2, side / 2),
                  unread.copy(0, side / 2, side / 2, side / 2));
    }
}
