/*
 * Edits the main window's fonts, background colour, sounds and computer name. FormActivate loads
 * incomingPreview_, outgoingPreview_, previewColor_ and the controls from the main window. The
 * font and colour buttons change only those working copies and repaint the two preview boxes.
 * BitBtn1Click copies everything back and then has the main window apply its new look. Sound files
 * bypass this path: ChooseSound writes straight into the main window.
 */
#include "settingsdialog.h"

#include "app/mainwindow.h"
#include "app/settingsstore.h"
#include "dialogs/fontdialog.h"
#include "platform/codepage.h"
#include "platform/colors.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>

namespace {

// Changes only the Base role, so the text colour that ShowFont puts in the same palette survives.
void setBase(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Base, color);
    widget->setPalette(palette);
}

} // namespace

TForm2::TForm2(TForm1& form1, QWidget* parent)
    : ToolDialog(QStringLiteral("Настройки"), QSize(287, 252), parent), form1_(form1),
      computerName_(ComputerNameFallback) {
    CreateControls();

    FontDialog1 = new parlo::FontDialog(this);
    ColorDialog1 = new QColorDialog(this);
    ColorDialog1->setOption(QColorDialog::DontUseNativeDialog);
    OpenDialog1 = new QFileDialog(this);
    // Qt wants this option set before the dialog's other properties are changed.
    OpenDialog1->setOption(QFileDialog::DontUseNativeDialog);
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::AnyFile); // the file need not exist
    OpenDialog1->setNameFilters({QStringLiteral("*.wav (*.wav)"), QStringLiteral("*.mid (*.mid)"),
                                 QStringLiteral("*.rmi (*.rmi)"),
                                 QStringLiteral("All sound (*.wav *.mid *.rmi)")});
    OpenDialog1->selectNameFilter(OpenDialog1->nameFilters().constFirst());
}

// The source must hold a callable: BitBtn1Click calls it when the name box is empty, and an empty
// std::function would throw. Until it is replaced here, ComputerNameFallback answers.
void TForm2::SetComputerNameSource(std::function<QByteArray()> source) {
    computerName_ = std::move(source);
}

void TForm2::CreateControls() {
    GroupBox1 = new QGroupBox(this);
    // The ToolDialog constructor has already fixed the size, so rect() is the full 287 by 252
    // client area.
    GroupBox1->setGeometry(rect());
    GroupBox1->setFont(parlo::sansSerif(9));

    BitBtn5 = parlo::pictureButton(GroupBox1, QStringLiteral("Шрифт приходящих"),
                                   QStyle::SP_FileDialogDetailedView, {8, 16, 129, 25});
    Edit2 = new QLineEdit(QStringLiteral("Просмотр"), GroupBox1);
    Edit2->setGeometry(152, 16, 129, 41);
    BitBtn4 = parlo::pictureButton(GroupBox1, QStringLiteral("Шрифт изходящих"),
                                   QStyle::SP_FileDialogDetailedView, {8, 48, 129, 25});
    Edit1 = new QLineEdit(QStringLiteral("Просмотр"), GroupBox1);
    Edit1->setGeometry(152, 64, 129, 41);
    BitBtn3 = parlo::pictureButton(GroupBox1, QStringLiteral("  Цвет фона"), QStyle::SP_DesktopIcon,
                                   {8, 80, 129, 25});
    BitBtn6 = parlo::pictureButton(GroupBox1, QStringLiteral("  Звук при приеме (из иконки)"),
                                   QStyle::SP_MediaVolume, {8, 112, 249, 25});
    CheckBox1 = new QCheckBox(GroupBox1);
    CheckBox1->setGeometry(264, 116, 17, 17);
    CheckBox1->setToolTip(QStringLiteral("Наличие звука"));
    BitBtn7 =
        parlo::pictureButton(GroupBox1, QStringLiteral("  Звук при приеме (открытое состояние)"),
                             QStyle::SP_MediaVolume, {8, 144, 249, 25});
    CheckBox2 = new QCheckBox(GroupBox1);
    CheckBox2->setGeometry(264, 148, 17, 17);
    CheckBox2->setToolTip(QStringLiteral("Наличие звука"));
    CheckBox3 =
        new QCheckBox(QStringLiteral("Добавлять имена компьютеров в сообщения."), GroupBox1);
    CheckBox3->setGeometry(16, 176, 257, 17);
    Label2 = new QLabel(QStringLiteral("Имя компьютера:"), GroupBox1);
    Label2->move(16, 200);
    Label2->adjustSize();
    Edit3 = new QLineEdit(GroupBox1);
    Edit3->setGeometry(120, 196, 121, 21);
    Edit3->setToolTip(QStringLiteral("Произвольное (индивидуально для программы)"));
    BitBtn1 = parlo::pictureButton(GroupBox1, QStringLiteral("    ОК"), QStyle::SP_DialogOkButton,
                                   {9, 224, 128, 22});
    BitBtn2 = parlo::pictureButton(GroupBox1, QStringLiteral("   Отмена"),
                                   QStyle::SP_DialogCancelButton, {153, 224, 128, 22});

    // The list type is spelled out because buttons and a check box give no single type to deduce.
    // This has to follow the font and geometry calls, since fitCaption shrinks from the current
    // font until the caption fits the current width.
    for (QWidget* captioned : std::initializer_list<QWidget*>{BitBtn5, BitBtn4, BitBtn3, BitBtn6,
                                                              BitBtn7, CheckBox3, BitBtn1, BitBtn2})
        parlo::fitCaption(captioned);
    for (QLineEdit* edit : {Edit1, Edit2, Edit3})
        setBase(edit, parlo::toQColor(clBtnFace));

    const QList<QWidget*> order{BitBtn5,   BitBtn4, BitBtn3, BitBtn6, BitBtn7, CheckBox1, CheckBox2,
                                CheckBox3, Edit1,   Edit2,   BitBtn1, BitBtn2, Edit3};
    // Starts at 1 so that each widget is placed after its predecessor: 13 widgets make 12 links,
    // ending at Edit3.
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    // The button and handler are captured by value, since both parameters are gone when a click
    // arrives.
    const auto handle = [this](QPushButton* button, void (TForm2::*handler)(QObject*)) {
        connect(button, &QPushButton::clicked, this,
                [this, button, handler] { TForm1::Guarded([&] { (this->*handler)(button); }); });
    };
    handle(BitBtn5, &TForm2::BitBtn5Click);
    handle(BitBtn4, &TForm2::BitBtn4Click);
    handle(BitBtn3, &TForm2::BitBtn3Click);
    handle(BitBtn6, &TForm2::BitBtn6Click);
    handle(BitBtn7, &TForm2::BitBtn7Click);
    handle(BitBtn1, &TForm2::BitBtn1Click);
    handle(BitBtn2, &TForm2::BitBtn2Click);
}

void TForm2::showEvent(QShowEvent* event) {
    ToolDialog::showEvent(event);
    // Once per opening: coming back from the font or colour dialog must not
    // reload the controls.
    if (!event->spontaneous())
        TForm1::Guarded([this] { FormActivate(this); });
}

void TForm2::FormActivate(QObject*) {
    Edit3->setText(parlo::fromCp1251(form1_.LocalComputerName));
    SetPreviewColor(form1_.BackgroundColor);
    // A working copy: the font dialog changes this one, and the main window's font stays as it is
    // until OK.
    incomingPreview_ = *form1_.IncomingFont;
    ShowFont(Edit2, incomingPreview_);
    outgoingPreview_ = *form1_.OutgoingFont;
    ShowFont(Edit1, outgoingPreview_);
    CheckBox1->setChecked(form1_.TraySoundEnabled);
    CheckBox2->setChecked(form1_.OpenSoundEnabled);
    CheckBox3->setChecked(form1_.ShowComputerNames);
}

// A QFont has no colour, so font.Color goes into the palette's Text role.
void TForm2::ShowFont(QLineEdit* preview, const TFont& font) {
    preview->setFont(parlo::toQFont(font));
    QPalette palette = preview->palette();
    palette.setColor(QPalette::Text, parlo::toQColor(font.Color));
    preview->setPalette(palette);
}

void TForm2::SetPreviewColor(TColor color) {
    previewColor_ = color;
    setBase(Edit1, parlo::toQColor(color));
    setBase(Edit2, parlo::toQColor(color));
}

// Here font refers to incomingPreview_ or outgoingPreview_, so assigning to it updates what OK
// will store. When Execute returns nothing, the font and its preview stay unchanged.
void TForm2::ChooseFont(QLineEdit* preview, TFont& font) {
    if (const std::optional<TFont> chosen = FontDialog1->Execute(font)) {
        font = *chosen;
        ShowFont(preview, font);
    }
}

void TForm2::BitBtn5Click(QObject*) {
    ChooseFont(Edit2, incomingPreview_);
}

void TForm2::BitBtn4Click(QObject*) {
    ChooseFont(Edit1, outgoingPreview_);
}

// Cancelling leaves previewColor_ untouched, so its number does not go through a conversion to
// QColor and back.
void TForm2::BitBtn3Click(QObject*) {
    ColorDialog1->setCurrentColor(parlo::toQColor(previewColor_));
    if (ColorDialog1->exec() == QDialog::Accepted)
        SetPreviewColor(parlo::fromQColor(ColorDialog1->selectedColor()));
}

// The reference is to a field of the main window, so BitBtn2Click does not undo a choice.
// Cancelling keeps the old path. The emptiness test has to come before constFirst, which needs a
// non-empty list.
void TForm2::ChooseSound(QByteArray& sound) {
    if (OpenDialog1->exec() != QDialog::Accepted || OpenDialog1->selectedFiles().isEmpty())
        return;
    const QString chosen = OpenDialog1->selectedFiles().constFirst();
    sound = parlo::toCp1251(chosen);
    // The next opening, for either sound, starts from this file.
    OpenDialog1->selectFile(chosen);
}

void TForm2::BitBtn6Click(QObject*) {
    ChooseSound(form1_.TraySound);
}

void TForm2::BitBtn7Click(QObject*) {
    ChooseSound(form1_.OpenSound);
}

void TForm2::BitBtn1Click(QObject*) {
    form1_.LocalComputerName = parlo::toCp1251(Edit3->text());
    // Clearing the box takes the name from computerName_, while a single space counts as a name
    // and is kept.
    if (form1_.LocalComputerName.isEmpty())
        form1_.LocalComputerName = computerName_();
    // The colour and both fonts are stored before ApplyAppearance, so that it works from the new
    // values.
    form1_.BackgroundColor = previewColor_;
    *form1_.IncomingFont = incomingPreview_;
    *form1_.OutgoingFont = outgoingPreview_;
    // Recolours the history and the input line, whose text takes the
    // outgoing colour.
    form1_.ApplyAppearance();
    form1_.TraySoundEnabled = CheckBox1->isChecked();
    form1_.OpenSoundEnabled = CheckBox2->isChecked();
    form1_.ShowComputerNames = CheckBox3->isChecked();
    accept();
}

// The working copies need no reset here, because FormActivate overwrites them at the next opening.
void TForm2::BitBtn2Click(QObject*) {
    reject();
}
