// SPDX-License-Identifier: GPL-3.0-or-later
#include "settingsdialog.h"

#include "base/codepage.h"
#include "core/messenger.h"
#include "core/settingsstore.h"
#include "desktop/colors.h"
#include "ui/accessibility.h"
#include "ui/fontdialog.h"
#include "ui/pictures.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

namespace {

void setBase(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Base, color);
    widget->setPalette(palette);
}

// The design's table: place and size within the group box, caption or
// text, hint, picture, click handler.
using Row = parlo::ControlRow<TForm2>;
constexpr auto kInGroup = &TForm2::GroupBox1;
const Row kControls[] = {
    {&TForm2::BitBtn5,
     kInGroup,
     {8, 16, 129, 25},
     "Шрифт приходящих",
     "",
     parlo::Picture::IncomingFont,
     &TForm2::BitBtn5Click},
    {&TForm2::Edit2, kInGroup, {152, 16, 129, 41}, "Просмотр", ""},
    {&TForm2::BitBtn4,
     kInGroup,
     {8, 48, 129, 25},
     "Шрифт изходящих",
     "",
     parlo::Picture::OutgoingFont,
     &TForm2::BitBtn4Click},
    {&TForm2::Edit1, kInGroup, {152, 64, 129, 41}, "Просмотр", ""},
    {&TForm2::BitBtn3,
     kInGroup,
     {8, 80, 129, 25},
     "  Цвет фона",
     "",
     parlo::Picture::Colour,
     &TForm2::BitBtn3Click},
    {&TForm2::BitBtn6,
     kInGroup,
     {8, 112, 249, 25},
     "  Звук при приеме (из иконки)",
     "",
     parlo::Picture::Sound,
     &TForm2::BitBtn6Click},
    {&TForm2::CheckBox1, kInGroup, {264, 116, 17, 17}, "", "Наличие звука"},
    {&TForm2::BitBtn7,
     kInGroup,
     {8, 144, 249, 25},
     "  Звук при приеме (открытое состояние)",
     "",
     parlo::Picture::Sound,
     &TForm2::BitBtn7Click},
    {&TForm2::CheckBox2, kInGroup, {264, 148, 17, 17}, "", "Наличие звука"},
    {&TForm2::CheckBox3,
     kInGroup,
     {16, 176, 257, 17},
     "Добавлять имена компьютеров в сообщения.",
     ""},
    {&TForm2::Label2, kInGroup, {16, 200, 0, 0}, "Имя компьютера:", ""},
    {&TForm2::Edit3,
     kInGroup,
     {120, 196, 121, 21},
     "",
     "Произвольное (индивидуально для программы)"},
    {&TForm2::BitBtn1,
     kInGroup,
     {9, 224, 128, 22},
     "    ОК",
     "",
     parlo::Picture::Ok,
     &TForm2::BitBtn1Click},
    {&TForm2::BitBtn2,
     kInGroup,
     {153, 224, 128, 22},
     "   Отмена",
     "",
     parlo::Picture::Cancel,
     &TForm2::BitBtn2Click},
};

// The group's font; captions that do not fit in it all get a smaller one.
constexpr int kGroupPointSize = 9;

} // namespace

TForm2::TForm2(TMessenger& core, QWidget* parent)
    : ToolDialog(QStringLiteral("Настройки"), QSize(287, 252), parent), core_(core),
      computerName_(ComputerNameFallback) {
    CreateControls();

    FontDialog1 = new parlo::FontDialog(this);
    ColorDialog1 = new QColorDialog(this);
    ColorDialog1->setOption(QColorDialog::DontUseNativeDialog);
    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::AnyFile); // the file need not exist
    OpenDialog1->setNameFilters({QStringLiteral("*.wav (*.wav)"), QStringLiteral("*.mid (*.mid)"),
                                 QStringLiteral("*.rmi (*.rmi)"),
                                 QStringLiteral("All sound (*.wav *.mid *.rmi)")});
    OpenDialog1->selectNameFilter(OpenDialog1->nameFilters().constFirst());
}

void TForm2::SetComputerNameSource(std::function<QByteArray()> source) {
    computerName_ = std::move(source);
}

void TForm2::CreateControls() {
    GroupBox1 = new QGroupBox(this);
    GroupBox1->setGeometry(rect());
    GroupBox1->setFont(parlo::sansSerif(kGroupPointSize));
    ToolDialog::CreateControls<TForm2>(*this, kControls);

    // One size for the whole group: the largest at which every caption fits.
    QFont groupFont = GroupBox1->font();
    groupFont.setPointSize(parlo::fitCaptions(
        {BitBtn5, BitBtn4, BitBtn3, BitBtn6, BitBtn7, CheckBox3, BitBtn1, BitBtn2},
        kGroupPointSize));
    GroupBox1->setFont(groupFont);
    Label2->adjustSize();
    for (QLineEdit* edit : {Edit1, Edit2, Edit3})
        setBase(edit, parlo::toQColor(clBtnFace));
    // The previews only show a sample; they stay in the keyboard order so a
    // screen reader can reach them, but nothing can be typed into them.
    for (QLineEdit* preview : {Edit1, Edit2})
        preview->setReadOnly(true);

    // Names for a screen reader: the two sound switches share one hint and
    // have no caption, so each takes the words of the button it belongs to.
    const auto name = [](const char* utf8) { return QString::fromUtf8(utf8); };
    parlo::nameControl(Edit2, name("Просмотр: шрифт приходящих"));
    parlo::nameControl(Edit1, name("Просмотр: шрифт изходящих"));
    parlo::nameControl(CheckBox1, name("Наличие звука при приеме (из иконки)"));
    parlo::nameControl(CheckBox2, name("Наличие звука при приеме (открытое состояние)"));
    parlo::nameControl(Edit3, name("Имя компьютера"), Label2);

    parlo::showCheckBoxes(this);

    SetKeyboardOrder({BitBtn5, BitBtn4, BitBtn3, BitBtn6, BitBtn7, CheckBox1, CheckBox2, CheckBox3,
                      Edit1, Edit2, BitBtn1, BitBtn2, Edit3});
}

void TForm2::FormActivate(QObject*) {
    Load(core_.Settings());
}

void TForm2::Load(const TSettings& settings) {
    settings_ = settings;
    Edit3->setText(parlo::fromCp1251(settings.LocalComputerName));
    SetPreviewColor(settings.BackgroundColor); // and the samples in their fonts
    CheckBox1->setChecked(settings.TraySoundEnabled);
    CheckBox2->setChecked(settings.OpenSoundEnabled);
    CheckBox3->setChecked(settings.ShowComputerNames);
}

void TForm2::Save(TSettings& settings) const {
    settings.LocalComputerName = parlo::toCp1251(Edit3->text());
    settings.BackgroundColor = settings_.BackgroundColor;
    settings.IncomingFont = settings_.IncomingFont;
    settings.OutgoingFont = settings_.OutgoingFont;
    settings.TraySound = settings_.TraySound;
    settings.OpenSound = settings_.OpenSound;
    settings.TraySoundEnabled = CheckBox1->isChecked();
    settings.OpenSoundEnabled = CheckBox2->isChecked();
    settings.ShowComputerNames = CheckBox3->isChecked();
}

void TForm2::ShowFont(QLineEdit* preview, const TFont& font) {
    preview->setFont(parlo::toQFont(font));
    QPalette palette = preview->palette();
    palette.setColor(QPalette::Text, parlo::readableText(font.Color, settings_.BackgroundColor));
    preview->setPalette(palette);
}

void TForm2::SetPreviewColor(TColor color) {
    settings_.BackgroundColor = color;
    setBase(Edit1, parlo::toQColor(color));
    setBase(Edit2, parlo::toQColor(color));
    // The samples must read on the new background.
    ShowFont(Edit2, settings_.IncomingFont);
    ShowFont(Edit1, settings_.OutgoingFont);
}

void TForm2::ChooseFont(QLineEdit* preview, TFont& font) {
    if (const std::optional<TFont> chosen = FontDialog1->Execute(font)) {
        font = *chosen;
        ShowFont(preview, font);
    }
}

void TForm2::BitBtn5Click(QObject*) {
    ChooseFont(Edit2, settings_.IncomingFont);
}

void TForm2::BitBtn4Click(QObject*) {
    ChooseFont(Edit1, settings_.OutgoingFont);
}

void TForm2::BitBtn3Click(QObject*) {
    ColorDialog1->setCurrentColor(parlo::toQColor(settings_.BackgroundColor));
    if (ColorDialog1->exec() == QDialog::Accepted)
        SetPreviewColor(parlo::fromQColor(ColorDialog1->selectedColor()));
}

void TForm2::ChooseSound(QByteArray TSettings::*sound) {
    if (OpenDialog1->exec() != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty())
        return;
    const QString chosen = OpenDialog1->selectedFiles().constFirst();
    settings_.*sound = parlo::toCp1251(chosen);
    TSettings now = core_.Settings();
    now.*sound = settings_.*sound;
    core_.ApplyPreferences(now);
    // The next opening, for either sound, starts from this file.
    OpenDialog1->selectFile(chosen);
}

void TForm2::BitBtn6Click(QObject*) {
    ChooseSound(&TSettings::TraySound);
}

void TForm2::BitBtn7Click(QObject*) {
    ChooseSound(&TSettings::OpenSound);
}

void TForm2::BitBtn1Click(QObject*) {
    TSettings chosen = core_.Settings();
    Save(chosen);
    if (chosen.LocalComputerName.isEmpty()) {
        // The name is taken as typed before the fallback is asked, as the
        // values are written one after the other: a failing fallback
        // leaves it empty and the rest unchanged.
        TSettings typed = core_.Settings();
        typed.LocalComputerName.clear();
        core_.ApplyPreferences(typed);
        chosen.LocalComputerName = computerName_();
    }
    // The core recolours the history and the input line, whose text takes
    // the outgoing colour.
    core_.ApplyPreferences(chosen);
    accept();
}

void TForm2::BitBtn2Click(QObject*) {
    reject();
}
