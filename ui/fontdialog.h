// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/font.h"

#include <QDialog>
#include <optional>

class QComboBox;
class QFontDialog;
class QLineEdit;

namespace parlo {

QFont toQFont(const TFont& font);

// The font dialog with effects: face, size, style, underline, strike-out and
// a colour. The character set of the font it starts from is kept.
class FontDialog : public QDialog {
    Q_OBJECT
public:
    explicit FontDialog(QWidget* parent = nullptr);

    // Starts from `font`; nothing when the user cancels.
    std::optional<TFont> Execute(const TFont& font);

private:
    void SelectColor(TColor color);
    void ShowSampleColor();
    TFont Selected() const;

    QFontDialog* fonts_ = nullptr;
    QComboBox* color_ = nullptr;
    QLineEdit* sample_ = nullptr; // the font dialog's own sample text
    TFont start_;
    QString shownFamily_;
};

} // namespace parlo
