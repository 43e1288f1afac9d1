// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QtGlobal>
#include <deque>

// What the history may hold. A flood of arrivals must not take the memory,
// and Qt's text layout works in fixed point: a document taller than about
// 33 million pixels makes it loop for ever. So the history is bounded three
// ways: by lines, by characters and by an estimate of its height, drawn at
// the narrowest the window can be. Past any bound the oldest lines go until
// every figure is down to nine tenths of its bound; a line is never cut, and
// the newest line always stays.
class THistoryBound {
public:
    struct Limits {
        int lines;
        qint64 characters;
        qint64 height; // pixels
    };
    // Far more than a working day's conversation, far below what the text
    // layout can take even in the largest font a setting allows.
    static constexpr Limits kDefaultLimits{100000, 8000000, 16000000};

    explicit THistoryBound(Limits limits = kDefaultLimits) : limits_(limits) {}

    // Counts a new last line; returns how many of the oldest lines must go,
    // which count as gone.
    int Append(qint64 characters, qint64 height);
    // Forgets every line.
    void Clear();

    const Limits& limits() const { return limits_; }
    void SetLimits(Limits limits) { limits_ = limits; }
    int Lines() const { return static_cast<int>(lines_.size()); }
    qint64 Characters() const { return characters_; }
    qint64 Height() const { return height_; }

    // The height of a line of `characters` characters in a font whose lines
    // are `lineHeight` pixels apart and whose characters are at most
    // `charWidth` wide, wrapped at `width` pixels.
    static qint64 EstimateHeight(qint64 characters, int lineHeight, int charWidth, int width);

private:
    struct Line {
        qint64 characters;
        qint64 height;
    };
    bool Over() const;

    Limits limits_;
    std::deque<Line> lines_;
    qint64 characters_ = 0;
    qint64 height_ = 0;
};
