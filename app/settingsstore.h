#pragma once

#include <QByteArray>

class TForm1;

// The settings of the main window: read once in its creation step, written
// once in its destruction step.
void LoadSettings(TForm1& form);
void SaveSettings(const TForm1& form);

// This computer's name as the machine part of the registry gives it, or
// empty text when it cannot be read.
QByteArray ComputerNameFallback();
