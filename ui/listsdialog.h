// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/settings.h"
#include "ui/tooldialog.h"

class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class TMessenger;

// "Настройка списков пользователей": the sender names of the "From:" box and
// the address book behind the "To:" box. OK rebuilds both lists and the
// address book from what was edited; empty rows and lines are dropped.
class TForm3 : public parlo::ToolDialog {
    Q_OBJECT
public:
    explicit TForm3(TMessenger& core, QWidget* parent = nullptr);

    QGroupBox* GroupBox1 = nullptr;
    QPlainTextEdit* Memo2 = nullptr; // sender names, one per line
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QTableWidget* StringGrid1 = nullptr; // computer name, IP address
    QPushButton* BitBtn1 = nullptr;      // OK
    QPushButton* BitBtn2 = nullptr;      // Cancel

    // Shows the From list and the address book of a settings value, and
    // writes what was edited into one (empty rows and lines dropped).
    void Load(const TSettings& settings);
    void Save(TSettings& settings) const;

    void FormActivate(QObject* Sender) override;
    void BitBtn1Click(QObject* Sender);
    void BitBtn2Click(QObject* Sender);
    // Before the grid's own handling of a key.
    void StringGrid1KeyDown(QObject* Sender, int& Key, Qt::KeyboardModifiers Shift);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls();
    QByteArray Cell(int column, int row) const;
    void SetCell(int column, int row, const QByteArray& value);

    TMessenger& core_;
};
