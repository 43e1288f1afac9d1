// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/settings.h"
#include "ui/tooldialog.h"

#include <functional>

class QCheckBox;
class QColorDialog;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class TMessenger;

namespace parlo {
class FontDialog;
}

// "Настройки": fonts, background colour, sounds and the computer name. Every
// opening loads a copy of the core's settings; OK saves the controls into it
// and hands it back, except the sound files, which go back as soon as chosen.
class TForm2 : public parlo::ToolDialog {
    Q_OBJECT
public:
    explicit TForm2(TMessenger& core, QWidget* parent = nullptr);

    // Shows a settings value in the controls, and writes the controls' values
    // into one (the computer name as typed).
    void Load(const TSettings& settings);
    void Save(TSettings& settings) const;

    // Where OK looks up the computer name when the box is left empty.
    void SetComputerNameSource(std::function<QByteArray()> source);

    QGroupBox* GroupBox1 = nullptr;
    QPushButton* BitBtn5 = nullptr; // incoming font
    QLineEdit* Edit2 = nullptr;     // incoming preview
    QPushButton* BitBtn4 = nullptr; // outgoing font
    QLineEdit* Edit1 = nullptr;     // outgoing preview
    QPushButton* BitBtn3 = nullptr; // background colour
    QPushButton* BitBtn6 = nullptr; // TraySound
    QCheckBox* CheckBox1 = nullptr; // sound from the tray on
    QPushButton* BitBtn7 = nullptr; // OpenSound
    QCheckBox* CheckBox2 = nullptr; // sound while open on
    QCheckBox* CheckBox3 = nullptr; // computer names in arrivals
    QLabel* Label2 = nullptr;
    QLineEdit* Edit3 = nullptr;     // this computer's name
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
    // Chosen sounds go back to the core at once.
    void ChooseSound(QByteArray TSettings::*sound);

    TMessenger& core_;
    // The copy the controls edit; the previews show its fonts and colour.
    TSettings settings_;
    std::function<QByteArray()> computerName_;
};
