#include "settingsdialog.h"

TForm2::TForm2(TForm1& form1, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowCloseButtonHint), form1_(form1) {
    setWindowTitle(QString::fromUtf8("Настройки"));
    setFixedSize(330, 290);
}
