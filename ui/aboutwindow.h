// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "ui/tooldialog.h"

class QGroupBox;
class QLabel;

// "About": the program's name, version and picture. It stays above other
// windows and has no buttons: the close box ends it.
class TForm4 : public parlo::ToolDialog {
    Q_OBJECT
public:
    explicit TForm4(QWidget* parent = nullptr);

    QGroupBox* Frame = nullptr;
    QLabel* TitleLabel = nullptr;
    QLabel* VersionLabel = nullptr;
    QLabel* TaglineLabel = nullptr;
    QWidget* Picture = nullptr;
    QGroupBox* Divider = nullptr;
    QList<QLabel*> TextLines;
};
