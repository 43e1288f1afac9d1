// SPDX-License-Identifier: GPL-3.0-or-later
#include "coolbar.h"

#include "ui/accessibility.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

// Builds the bar's empty rows up front, stacked in one vertical layout, and bands are then
// appended to a row by its index. The background is drawn from the current palette and size at
// each paint, so nothing of it is stored.
TCoolBar::TCoolBar(QWidget* parent, int rows) : QWidget(parent) {
    auto* bands = new QVBoxLayout(this);
    bands->setContentsMargins(2, 2, 2, 2);
    bands->setSpacing(2);
    for (int i = 0; i < rows; ++i) {
        rows_ << new QHBoxLayout;
        bands->addLayout(rows_.back());
    }
}

QFrame* TCoolBar::AddBand(int row, const QString& caption, QWidget* control, int stretch) {
    auto* frame = new QFrame(this);
    frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    frame->setMinimumHeight(21);
    auto* band = new QHBoxLayout(frame);
    band->setContentsMargins(2, 1, 2, 1);
    band->setSpacing(3);
    // Without a caption the control is not named here, so its accessible name is left as the
    // caller set it.
    if (!caption.isEmpty()) {
        auto* label = new QLabel(caption, frame);
        QFont small = label->font();
        small.setPixelSize(9);
        label->setFont(small);
        band->addWidget(label);
        // The caption names the control for a screen reader.
        parlo::nameControl(control, caption, label);
    }
    band->addWidget(control, 1);
    // Rows count from 0, and an index outside those the constructor made breaks at()'s
    // precondition.
    rows_.at(row)->addWidget(frame, stretch);
    return frame;
}

void TCoolBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QColor face = palette().color(QPalette::Button);
    QLinearGradient shade(0, 0, 0, height());
    shade.setColorAt(0, face.lighter(112));
    shade.setColorAt(1, face.darker(104));
    painter.fillRect(rect(), shade);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(face.lighter(120), 1));
    for (int y = -8; y < height() + 8; y += 6) {
        QPainterPath wave(QPointF(0, y));
        // Each piece leaves and arrives at the same slope, so the joins are smooth; at width 100
        // the last runs from 96 to 120, past the edge.
        for (int x = 0; x < width(); x += 24)
            wave.cubicTo(x + 8, y - 3, x + 16, y + 3, x + 24, y);
        painter.drawPath(wave);
    }
}
