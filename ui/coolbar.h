// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QWidget>

class QFrame;
class QHBoxLayout;

// The main window's band bar: rows of bands, each a control with an
// optional small caption in a raised border, over the bar's picture (a
// light ripple over the button face).
class TCoolBar : public QWidget {
public:
    explicit TCoolBar(QWidget* parent, int rows);

    // Adds a band to the end of `row`; `stretch` is its share of the row.
    QFrame* AddBand(int row, const QString& caption, QWidget* control, int stretch = 0);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QList<QHBoxLayout*> rows_;
};
