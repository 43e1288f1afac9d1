#include "tooldialog.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>

namespace parlo {

ToolDialog::ToolDialog(const QString& title, QSize clientSize, QWidget* parent,
                       Qt::WindowFlags extraFlags)
    : QDialog(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint | extraFlags) {
    setWindowTitle(title);
    setFixedSize(clientSize);
    setFont(sansSerif(8));
}

void ToolDialog::keyPressEvent(QKeyEvent* event) {
    // QDialog would reject on Escape and press a default button on Enter.
    // Enter still presses the button that has the focus.
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
            button->click();
            return;
        }
        event->ignore();
        return;
    case Qt::Key_Escape:
        event->ignore();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}

QFont sansSerif(int pointSize) {
    QFont font;
    // The captions are sized for a narrow face; a wide stand-in would cut them off.
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("DejaVu Sans Condensed"),
                      QStringLiteral("Liberation Sans Narrow"), QStringLiteral("Arial")});
    font.setPointSize(pointSize);
    return font;
}

void fitCaption(QWidget* control) {
    constexpr int kSmallest = 6;
    QFont font = control->font();
    while (control->sizeHint().width() > control->width() && font.pointSize() > kSmallest) {
        font.setPointSize(font.pointSize() - 1);
        control->setFont(font);
    }
}

QPushButton* pictureButton(QWidget* parent, const QString& caption, QStyle::StandardPixmap picture,
                           const QRect& geometry) {
    auto* button = new QPushButton(QApplication::style()->standardIcon(picture), caption, parent);
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setGeometry(geometry);
    return button;
}

} // namespace parlo
