// SPDX-License-Identifier: GPL-3.0-or-later
#include "aboutwindow.h"

#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace {

// Two speech bubbles, one answering the other: drawn as paths, so the
// picture stays sharp at whatever size its box has, stretched to fill it.
class BubblesPicture : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.scale(width() / kWidth, height() / kHeight);
        painter.setPen(QPen(Qt::black, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));

        painter.setBrush(QColor(0x00, 0x80, 0x80));
        painter.drawPath(
            bubble(QRectF(8, 2, 60, 36), QPointF(20, 38), QPointF(12, 52), QPointF(32, 38)));
        painter.setBrush(Qt::white);
        for (const qreal x : {24.0, 38.0, 52.0})
            painter.drawEllipse(QPointF(x, 20), 4, 4);

        painter.setBrush(QColor(0xFF, 0xE0, 0x60));
        painter.drawPath(
            bubble(QRectF(34, 36, 62, 32), QPointF(72, 68), QPointF(90, 82), QPointF(84, 68)));
        painter.setPen(QPen(QColor(0x60, 0x40, 0x00), 3, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(44, 47), QPointF(86, 47));
        painter.drawLine(QPointF(44, 57), QPointF(74, 57));
    }

private:
    static constexpr qreal kWidth = 100;
    static constexpr qreal kHeight = 84;

    // A rounded box with a tail from `from` to `tip` and back to `to`.
    static QPainterPath bubble(const QRectF& box, QPointF from, QPointF tip, QPointF to) {
        QPainterPath body;
        body.addRoundedRect(box, 12, 12);
        QPainterPath tail;
        tail.moveTo(from + QPointF(0, -2));
        tail.lineTo(tip);
        tail.lineTo(to + QPointF(0, -2));
        tail.closeSubpath();
        return body.united(tail);
    }
};

// The design's table: place and size within the frame, text.
using Row = parlo::ControlRow<TForm4>;
constexpr auto kInFrame = &TForm4::Frame;
const Row kControls[] = {
    {&TForm4::TitleLabel, kInFrame, {96, 16, 89, 20}, "Parlo", ""},
    {&TForm4::VersionLabel, kInFrame, {120, 40, 36, 13}, "ver. 1.0", ""},
    {&TForm4::TaglineLabel, kInFrame, {104, 56, 74, 13}, "для ЛВС", ""},
    {&TForm4::Divider, kInFrame, {20, 91, 247, 10}, "", ""},
};

} // namespace

TForm4::TForm4(QWidget* parent)
    : ToolDialog(QStringLiteral("About"), QSize(286, 170), parent, Qt::WindowStaysOnTopHint) {
    Frame = new QGroupBox(this);
    Frame->setGeometry(rect());
    Frame->setFont(parlo::sansSerif(9));

    Picture = new BubblesPicture(Frame);
    Picture->setGeometry(160, 8, 97, 81);

    CreateControls<TForm4>(*this, kControls);
    QFont title = parlo::sansSerif(12);
    title.setBold(true);
    TitleLabel->setFont(title);
    // Labels take the width of their text, as wide as the face needs.
    for (QLabel* label : {TitleLabel, VersionLabel, TaglineLabel})
        label->resize(std::max(label->width(), label->sizeHint().width()), label->height());

    const char* const lines[] = {
        "Обмен сообщениями в локальной сети",
        "без сервера, через TCP порт 6711.",
        "Адресат - в поле \"To:\", Enter - отправить.",
        "Правая кнопка мыши - меню и настройки.",
    };
    int top = 104;
    for (const char* line : lines) {
        auto* label = new QLabel(QString::fromUtf8(line), Frame);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label->setGeometry(7, top, 272, 13);
        TextLines << label;
        top += 16;
    }
}
