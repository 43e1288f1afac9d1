#pragma once

#include <QDialog>

class TForm1;

// "Настройка списков пользователей": the sender names and the address book.
class TForm3 : public QDialog {
    Q_OBJECT
public:
    explicit TForm3(TForm1& form1, QWidget* parent = nullptr);

private:
    TForm1& form1_;
};
