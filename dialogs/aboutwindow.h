#pragma once

#include <QDialog>

// "About": the program's name and version.
class TForm4 : public QDialog {
    Q_OBJECT
public:
    explicit TForm4(QWidget* parent = nullptr);
};
