#pragma once

#include <QDialog>
#include <QStyle>

class QPushButton;

namespace parlo {

// The frame the program's dialogs share: a small caption with a close box
// only, a fixed client area, and no default or cancel button, so neither
// Enter nor Escape closes it.
class ToolDialog : public QDialog {
    Q_OBJECT
public:
    ToolDialog(const QString& title, QSize clientSize, QWidget* parent,
               Qt::WindowFlags extraFlags = {});

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// "MS Sans Serif" at the given size, or a narrow face where that one is missing.
QFont sansSerif(int pointSize);

// Makes the caption of a control with a fixed size fit by a smaller point
// size, for where the stand-in face is wider than the one it was sized for.
void fitCaption(QWidget* control);

// A push button with a picture that never becomes the default button.
QPushButton* pictureButton(QWidget* parent, const QString& caption, QStyle::StandardPixmap picture,
                           const QRect& geometry);

} // namespace parlo
