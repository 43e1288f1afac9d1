#include "settingsstore.h"

#include "app/mainwindow.h"

#include <unistd.h>

void LoadSettings(TForm1& form) {
    // No stored settings yet: the first-start defaults.
    form.BackgroundColor = clBtnFace;
    form.TraySoundEnabled = false;
    form.OpenSoundEnabled = false;
    form.ShowComputerNames = false;
    form.ApplyAppearance();
    if (form.LocalComputerName.isEmpty())
        form.LocalComputerName = ComputerNameFallback();
}

QByteArray ComputerNameFallback() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

void SaveSettings(const TForm1&) {}
