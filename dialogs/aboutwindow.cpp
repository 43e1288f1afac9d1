/*
 * Builds a fixed 250 by 150 "About" window that stays on top.
 */
#include "aboutwindow.h"

TForm4::TForm4(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint) {
    setWindowTitle(QStringLiteral("About"));
    setFixedSize(250, 150);
}
