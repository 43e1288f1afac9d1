// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "app/font.h"
#include "dialogs/tooldialog.h"

#include <functional>

class QCheckBox;
class QColorDialog;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TForm1;

namespace parlo {
class FontDialog;
}

// "Настройки": fonts, background colour, sounds and the computer name of the
// main window. Every opening starts from the main window's values; OK writes
// them back, except the sound files, which are written as soon as chosen.
class TForm2 : public parlo::ToolDialog {
    Q_OBJECT
public:
    explicit TForm2(TForm1& form1, QWidget* parent = nullptr);

    // Where OK looks up the computer name when the box is left empty.
    void SetComputerNameSource(std::function<QByteArray()> source);

    QGroupBox* GroupBox1 = nullptr;
    QPushButton* BitBtn5 = nullptr; // incoming font
    QLineEdit* Edit2 = nullptr;     // incoming preview
    QPushButton* BitBtn4 = nullptr; // outgoing font
    QLineEdit* Edit1 = nullptr;     // outgoing preview
    QPushButton* BitBtn3 = nullptr; // background colour
    QPushButton* BitBtn6 = nullptr; // TraySound
    QCheckBox* CheckBox1 = nullptr; // TraySoundEnabled
    QPushButton* BitBtn7 = nullptr; // OpenSound
    QCheckBox* CheckBox2 = nullptr; // OpenSoundEnabled
    QCheckBox* CheckBox3 = nullptr; // ShowComputerNames
    QLabel* Label2 = nullptr;
    QLineEdit* Edit3 = nullptr;     // LocalComputerName
    QPushButton* BitBtn1 = nullptr; // OK
    QPushButton* BitBtn2 = nullptr; // Cancel

    parlo::FontDialog* FontDialog1 = nullptr;
    QColorDialog* ColorDialog1 = nullptr;
    QFileDialog* OpenDialog1 = nullptr;

    void FormActivate(QObject* Sender) override;
    void BitBtn5Click(QObject* Sender);
    void BitBtn4Click(QObject* Sender);
    void BitBtn3Click(QObject* Sender);
    void BitBtn6Click(QObject* Sender);
    void BitBtn7Click(QObject* Sender);
    void BitBtn1Click(QObject* Sender);
    void BitBtn2Click(QObject* Sender);

private:
    void CreateControls();
    // The previews keep the whole font (system colours, character set) and
    // the colour as numbers; the edit boxes only show them.
    void ShowFont(QLineEdit* preview, const TFont& font);
    void SetPreviewColor(TColor color);
    void ChooseFont(QLineEdit* preview, TFont& font);
    void ChooseSound(QByteArray& sound);

    TForm1& form1_;
    TFont incomingPreview_;
    TFont outgoingPreview_;
    TColor previewColor_ = 0;
    std::function<QByteArray()> computerName_;
};
