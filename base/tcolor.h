// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>

// Colours as the stored settings hold them: red, green and blue bytes from
// the low byte up, or a system colour index with the top bit set.
using TColor = quint32;

constexpr TColor kSystemColorFlag = 0x80000000u;
constexpr TColor clBtnFace = kSystemColorFlag | 15;
constexpr TColor clWindowText = kSystemColorFlag | 8;
constexpr TColor clWindow = kSystemColorFlag | 5;
