// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "desktop/desktoplook.h"
#include "ui/pictures.h"

#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRect>
#include <QTableWidget>
#include <functional>
#include <span>
#include <variant>

namespace parlo {

// One control as a dialog's design gives it. The kind of control follows
// from the member it is kept in.
template <class Form> struct ControlRow {
    std::variant<QGroupBox * Form::*, QPushButton * Form::*, QLineEdit * Form::*,
                 QCheckBox * Form::*, QLabel * Form::*, QPlainTextEdit * Form::*,
                 QTableWidget * Form::*>
        control;
    QGroupBox* Form::*parent; // nullptr: the dialog itself
    QRect place;              // an empty size: as large as its caption (labels)
    const char* caption;
    const char* hint;
    Picture picture = Picture::None;
    void (Form::*click)(QObject* Sender) = nullptr;
};

// The frame the program's dialogs share: a small caption with a close box
// only, a fixed client area, and no default or cancel button, so neither
// Enter nor Escape closes it. Every opening runs FormActivate.
class ToolDialog : public QDialog {
    Q_OBJECT
public:
    ToolDialog(const QString& title, QSize clientSize, QWidget* parent,
               Qt::WindowFlags extraFlags = {});

    // Each time the dialog is opened; nothing by default.
    virtual void FormActivate(QObject* Sender);

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    // Makes the controls of `rows` in their order, which is also the
    // keyboard order unless the dialog sets another.
    template <class Form> void CreateControls(Form& form, std::span<const ControlRow<Form>> rows);

    // The keyboard order; each opening starts at its first control.
    void SetKeyboardOrder(const QList<QWidget*>& order);

    // A click runs `handler` with the button as Sender; a failure goes to the error box.
    void OnClick(QAbstractButton* button, std::function<void(QObject*)> handler);

private:
    void Place(QWidget* control, const QRect& place, const char* caption, const char* hint,
               Picture picture);

    QList<QWidget*> keyboardOrder_;
};

// Whether the control shows its whole caption.
bool captionFits(const QWidget* control);

// Gives `controls` one font size, the largest up to `largest` at which all
// their captions fit, for where the stand-in face is wider than the designed
// one. Returns that size.
int fitCaptions(const QList<QWidget*>& controls, int largest);

template <class Form>
void ToolDialog::CreateControls(Form& form, std::span<const ControlRow<Form>> rows) {
    for (const ControlRow<Form>& row : rows) {
        QWidget* const parent = row.parent ? static_cast<QWidget*>(form.*row.parent) : this;
        QWidget* const control = std::visit(
            [&form, parent](auto slot) -> QWidget* {
                using Control =
                    std::remove_pointer_t<std::remove_reference_t<decltype(form.*slot)>>;
                auto* made = new Control(parent);
                form.*slot = made;
                return made;
            },
            row.control);
        Place(control, row.place, row.caption, row.hint, row.picture);
        if (row.click)
            OnClick(qobject_cast<QAbstractButton*>(control),
                    [&form, click = row.click](QObject* Sender) { (form.*click)(Sender); });
    }
}

} // namespace parlo
