// SPDX-License-Identifier: GPL-3.0-or-later
#include "historyview.h"

#include "base/codepage.h"
#include "desktop/colors.h"

#include <QFontMetrics>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <algorithm>

namespace {

QTextCharFormat charFormat(const TFont& font, TColor background) {
    QTextCharFormat format;
    format.setFontFamilies({parlo::fromCp1251(font.Name)});
    format.setFontPointSize(font.Size > 0 ? font.Size : 8);
    format.setForeground(parlo::readableText(font.Color, background));
    format.setFontWeight(font.Style & TFont::Bold ? QFont::Bold : QFont::Normal);
    format.setFontItalic(font.Style & TFont::Italic);
    format.setFontUnderline(font.Style & TFont::Underline);
    format.setFontStrikeOut(font.Style & TFont::StrikeOut);
    return format;
}

} // namespace

qint64 THistoryView::LineHeight(qint64 characters, const QFont& font) const {
    // Drawn as if every character were the font's widest and word wrapping
    // left half of each row empty: the estimate must never fall short.
    const QString key = font.key();
    auto it = metrics_.constFind(key);
    if (it == metrics_.cend()) {
        if (metrics_.size() > 16)
            metrics_.clear();
        const QFontMetrics metrics(font);
        int widest = 1;
        for (int byte = 0x20; byte < 0x100; ++byte)
            widest = std::max(
                widest, metrics.horizontalAdvance(parlo::fromCp1251(QByteArray(1, char(byte)))));
        it = metrics_.insert(key, {metrics.lineSpacing(), 2 * widest});
    }
    return THistoryBound::EstimateHeight(characters, it->first, it->second, narrowest_);
}

void THistoryView::AppendLine(const QByteArray& line, const TFont& font, bool endsLine) {
    // The count follows the document even when something else changed it.
    if (bound_.Lines() != box_->document()->blockCount() - 1)
        Recount();
    QScrollBar* scroll = box_->verticalScrollBar();
    const bool atBottom = scroll->value() == scroll->maximum();
    QTextCursor end(box_->document());
    end.movePosition(QTextCursor::End);
    const QTextCharFormat format = charFormat(font, background_);
    const QString shown = parlo::fromCp1251(line);
    // Inserted as plain text: a received "<b>" is three characters, never markup.
    end.insertText(shown, format);
    if (!endsLine)
        return; // counted with the line it goes on in
    end.insertBlock(QTextBlockFormat(), format);
    // Each line ends with a line end: the last block is always empty.
    const qint64 characters = end.block().previous().length();
    const int dropped = bound_.Append(characters, LineHeight(characters, format.font()));
    QTextDocument* const document = box_->document();
    if (const int lines = std::min(dropped, document->blockCount() - 1); lines > 0) {
        QTextCursor oldest(document);
        oldest.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, lines);
        oldest.removeSelectedText();
    }
    if (atBottom)
        scroll->setValue(scroll->maximum());
}

void THistoryView::AppendLines(const std::deque<TJournalLine>& lines,
                               const std::function<const TFont&(TConversationLine::Kind)>& fontOf) {
    QTextCursor batch(box_->document());
    // One layout for the lot, not one per line.
    batch.beginEditBlock();
    for (const TJournalLine& l : lines)
        AppendLine(l.Shown(), fontOf(l.line.kind), l.EndsLine());
    batch.endEditBlock();
}

void THistoryView::Recount() {
    bound_.Clear();
    const QTextDocument* document = box_->document();
    // Every block but the last, empty one is a line.
    for (QTextBlock block = document->begin(); block.isValid() && block.next().isValid();
         block = block.next()) {
        const QTextBlock::iterator first = block.begin();
        const QFont font =
            first.atEnd() ? block.charFormat().font() : first.fragment().charFormat().font();
        bound_.Append(block.length(), LineHeight(block.length(), font));
    }
}

void THistoryView::SetBox(QTextEdit* box) {
    box_ = box;
    box_->setReadOnly(true);
    box_->setAcceptRichText(false);
    box_->setUndoRedoEnabled(false); // a long conversation must not grow an undo history
    box_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void THistoryView::Copy() {
    if (box_->textCursor().hasSelection()) {
        box_->copy();
        return;
    }
    box_->selectAll();
    box_->copy();
    QTextCursor top = box_->textCursor();
    top.movePosition(QTextCursor::Start);
    box_->setTextCursor(top);
    box_->ensureCursorVisible();
}

bool THistoryView::DeleteSelection() {
    QTextCursor cursor = box_->textCursor();
    if (!cursor.hasSelection()) {
        Clear();
        return false;
    }
    box_->setReadOnly(false);
    cursor.removeSelectedText();
    box_->setReadOnly(true);
    Recount();
    return true;
}

std::optional<std::pair<qint64, qint64>> THistoryView::Selection() const {
    const QTextCursor cursor = box_->textCursor();
    if (!cursor.hasSelection())
        return std::nullopt;
    return std::pair<qint64, qint64>(cursor.selectionStart(), cursor.selectionEnd());
}

qint64 THistoryView::Length() const {
    return box_->document()->characterCount() - 1;
}

void THistoryView::Clear() {
    box_->clear();
    bound_.Clear();
}
