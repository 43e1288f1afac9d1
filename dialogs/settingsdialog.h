#pragma once

#include <QDialog>

class TForm1;

// "Настройки": fonts, background colour, sounds and the computer name.
class TForm2 : public QDialog {
    Q_OBJECT
public:
    explicit TForm2(TForm1& form1, QWidget* parent = nullptr);

private:
    TForm1& form1_;
};
