// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "core/font.h"
#include "core/historybound.h"
#include "core/journal.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

class QFont;
class QTextEdit;

// Keeps a read-only text box as the conversation's history: lines appended
// in their own fonts as plain text, bounded in lines, characters and an
// estimate of their laid-out height (past any bound the oldest lines go).
class THistoryView {
public:
    // `narrowest`: the box's width in the narrowest window.
    explicit THistoryView(int narrowest) : narrowest_(narrowest) {}
    // The box it keeps, made read-only plain text; set before any other call.
    void SetBox(QTextEdit* box);
    // The box's background, which lines appended from now on must read on.
    void SetBackground(TColor background) { background_ = background; }

    // Appends one line in `font`; earlier lines keep theirs. A line whose
    // end was deleted goes on in the same history line as the next.
    void AppendLine(const QByteArray& line, const TFont& font, bool endsLine = true);
    // Appends the conversation's lines, each in the font `fontOf` gives its kind.
    void AppendLines(const std::deque<TJournalLine>& lines,
                     const std::function<const TFont&(TConversationLine::Kind)>& fontOf);
    // Counts the lines afresh, after a part of the box was deleted.
    void Recount();
    void Clear();
    // Copies the selection, or without one the whole history (then shown
    // from its top).
    void Copy();
    // Deletes the selection, or without one everything; false when it was
    // everything.
    bool DeleteSelection();
    // The selection's first and past-last character positions, counting
    // each line end as one; empty without a selection.
    std::optional<std::pair<qint64, qint64>> Selection() const;
    // How many characters it shows, each line end counting one.
    qint64 Length() const;

    const THistoryBound& Bound() const { return bound_; }
    void SetLimits(const THistoryBound::Limits& limits) { bound_.SetLimits(limits); }

private:
    // The estimated height of a line in `font`, wrapped as in the narrowest window.
    qint64 LineHeight(qint64 characters, const QFont& font) const;

    QTextEdit* box_ = nullptr;
    TColor background_ = clBtnFace;
    int narrowest_;
    THistoryBound bound_;
    // Per font: line spacing and the character width the estimate takes.
    mutable QHash<QString, std::pair<int, int>> metrics_;
};
