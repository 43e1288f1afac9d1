// SPDX-License-Identifier: GPL-3.0-or-later
#include "fontdialog.h"

#include "base/codepage.h"
#include "desktop/colors.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QVBoxLayout>
#include <cstdlib>
#include <limits>

namespace parlo {
namespace {

struct NamedColor {
    TColor color;
    const char* name;
};

// The sixteen colours a font may take, as the desktop's own font dialog
// offers them.
constexpr NamedColor kFontColors[] = {
    {0x000000, "Чёрный"},       {0x000080, "Бордовый"},    {0x008000, "Зелёный"},
    {0x008080, "Оливковый"},    {0x800000, "Тёмно-синий"}, {0x800080, "Фиолетовый"},
    {0x808000, "Сине-зелёный"}, {0x808080, "Серый"},       {0xC0C0C0, "Серебристый"},
    {0x0000FF, "Красный"},      {0x00FF00, "Салатовый"},   {0x00FFFF, "Жёлтый"},
    {0xFF0000, "Синий"},        {0xFF00FF, "Фуксия"},      {0xFFFF00, "Голубой"},
    {0xFFFFFF, "Белый"},
};

// The name under which a colour outside the sixteen is offered.
const QString kOtherColor = QStringLiteral("Текущий");

QIcon swatch(TColor color) {
    QPixmap pixmap(16, 12);
    pixmap.fill(toQColor(color));
    return QIcon(pixmap);
}

// The face's own name for the style (its "Book", "Oblique", ...): the
// font dialog preselects a style only by that name and would otherwise
// keep whatever style was selected before.
QString styleOf(const QFont& font) {
    const QString family = font.family();
    const int wanted = font.bold() ? QFont::Bold : QFont::Normal;
    QString best;
    int bestDistance = std::numeric_limits<int>::max();
    for (const QString& style : QFontDatabase::styles(family)) {
        if (QFontDatabase::italic(family, style) != font.italic())
            continue;
        const int distance = std::abs(QFontDatabase::weight(family, style) - wanted);
        // On a tie the plain variant, which has the shorter name ("Book" before "Condensed").
        if (distance < bestDistance || (distance == bestDistance && style.size() < best.size())) {
            best = style;
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace

QFont toQFont(const TFont& font) {
    QFont result(fromCp1251(font.Name));
    if (font.Size > 0)
        result.setPointSize(font.Size);
    result.setBold(font.Style & TFont::Bold);
    result.setItalic(font.Style & TFont::Italic);
    result.setUnderline(font.Style & TFont::Underline);
    result.setStrikeOut(font.Style & TFont::StrikeOut);
    return result;
}

FontDialog::FontDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Шрифт"));
    // Qt's own font dialog, embedded, with a colour choice beside it.
    fonts_ = new QFontDialog(this);
    fonts_->setOptions(QFontDialog::NoButtons | QFontDialog::DontUseNativeDialog);
    fonts_->setWindowFlags(Qt::Widget);
    // Escape inside the embedded dialog would only hide it.
    connect(fonts_, &QDialog::rejected, this, &QDialog::reject);

    color_ = new QComboBox(this);
    color_->setObjectName(QStringLiteral("ColorBox"));
    for (const NamedColor& entry : kFontColors)
        color_->addItem(swatch(entry.color), QString::fromUtf8(entry.name), entry.color);
    auto* colorLabel = new QLabel(QStringLiteral("&Цвет:"), this);
    colorLabel->setBuddy(color_);
    auto* colorRow = new QHBoxLayout;
    colorRow->addWidget(colorLabel);
    colorRow->addWidget(color_);
    colorRow->addStretch();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // The sample shows the chosen colour too.
    // (the only line edit that stands in a group box of its own).
    for (QLineEdit* edit : fonts_->findChildren<QLineEdit*>())
        if (qobject_cast<QGroupBox*>(edit->parentWidget()))
            sample_ = edit;
    connect(color_, &QComboBox::currentIndexChanged, this, &FontDialog::ShowSampleColor);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(fonts_);
    layout->addLayout(colorRow);
    layout->addWidget(buttons);
}

std::optional<TFont> FontDialog::Execute(const TFont& font) {
    start_ = font;
    QFont shown = toQFont(font);
    shown.setStyleName(styleOf(shown));
    fonts_->setCurrentFont(shown);
    shownFamily_ = fonts_->currentFont().family();
    SelectColor(font.Color);
    fonts_->show();
    if (exec() != Accepted)
        return std::nullopt;
    return Selected();
}

void FontDialog::SelectColor(TColor color) {
    // A colour outside the sixteen (a system colour too) stays on offer as it is.
    const int extra = color_->findText(kOtherColor);
    if (extra >= 0)
        color_->removeItem(extra);
    int index = color_->findData(color);
    if (index < 0) {
        color_->insertItem(0, swatch(color), kOtherColor, color);
        index = 0;
    }
    color_->setCurrentIndex(index);
    ShowSampleColor();
}

void FontDialog::ShowSampleColor() {
    if (!sample_)
        return;
    QPalette palette = sample_->palette();
    palette.setColor(QPalette::Text, toQColor(color_->currentData().value<TColor>()));
    sample_->setPalette(palette);
}

TFont FontDialog::Selected() const {
    const QFont chosen = fonts_->currentFont();
    TFont font = start_;
    // A face this desktop lacks is shown as another one; unless the user
    // picks a face, the stored name stays.
    if (chosen.family() != shownFamily_)
        font.Name = toCp1251(chosen.family());
    if (chosen.pointSize() > 0)
        font.Size = chosen.pointSize();
    font.Style = (chosen.bold() ? TFont::Bold : 0u) | (chosen.italic() ? TFont::Italic : 0u) |
                 (chosen.underline() ? TFont::Underline : 0u) |
                 (chosen.strikeOut() ? TFont::StrikeOut : 0u);
    font.Color = color_->currentData().value<TColor>();
    return font;
}

} // namespace parlo
