// SPDX-License-Identifier: GPL-3.0-or-later
#include "historybound.h"

#include <algorithm>

// Append adds a line's figures to running totals and returns how many of the oldest lines the
// caller must remove from its own list, as no text is held here.
bool THistoryBound::Over() const {
    return Lines() > limits_.lines || characters_ > limits_.characters || height_ > limits_.height;
}

int THistoryBound::Append(qint64 characters, qint64 height) {
    lines_.push_back({characters, height});
    characters_ += characters;
    height_ += height;
    if (!Over())
        return 0;
    // Many lines at a time: removing the first line of a document costs as
    // much as removing thousands.
    const auto kept = [](qint64 bound) { return bound - bound / 10; };
    // With a bound of 100 lines, the 101st drops 11 and leaves 90.
    int dropped = 0;
    while (lines_.size() > 1 &&
           (Lines() > kept(limits_.lines) || characters_ > kept(limits_.characters) ||
            height_ > kept(limits_.height))) {
        characters_ -= lines_.front().characters;
        height_ -= lines_.front().height;
        lines_.pop_front();
        ++dropped;
    }
    return dropped;
}

void THistoryBound::Clear() {
    lines_.clear();
    characters_ = 0;
    height_ = 0;
}

qint64 THistoryBound::EstimateHeight(qint64 characters, int lineHeight, int charWidth, int width) {
    // 80 characters of 8 pixels in 200 pixels: 25 fit a row, so 4 rows. An empty line takes one
    // row.
    const qint64 perRow = std::max<qint64>(1, width / std::max(charWidth, 1));
    const qint64 rows = std::max<qint64>(1, (characters + perRow - 1) / perRow);
    return rows * std::max(lineHeight, 1);
}
