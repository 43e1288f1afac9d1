#include "listsdialog.h"

TForm3::TForm3(TForm1& form1, QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowCloseButtonHint), form1_(form1) {
    setWindowTitle(QString::fromUtf8("Настройка списков пользователей"));
    setFixedSize(338, 280);
}
