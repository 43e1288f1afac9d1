// SPDX-License-Identifier: GPL-3.0-or-later
#include "addressbook.h"

#include "base/codepage.h"

namespace {

// Keeps three things in step: the rows, the running total of their bytes and a hash index for
// lookups. Each change adjusts the total and brackets row insertions and removals with the model's
// begin and end calls. Changes other than a plain append mark the index stale, and the next
// Resolve or Knows rebuilds it. Append and Replace then ask Excess how many rows must go and let
// DropOldest remove them.
qint64 bytesOf(const TAddressBook::Row& row) {
    return row.computer.size() + row.ip.size();
}

} // namespace

// Must cover the same two cells as operator==, or equal rows could land in different buckets.
size_t qHash(const TAddressBook::Row& row, size_t seed) noexcept {
    return qHashMulti(seed, row.computer, row.ip);
}

TAddressBook::TAddressBook(QObject* parent) : QAbstractTableModel(parent) {}

void TAddressBook::SetRowCount(int count) {
    count = std::max(count, 1);
    const int current = RowCount();
    if (count > current) {
        beginInsertRows({}, current, count - 1);
        rows_.resize(static_cast<size_t>(count));
        endInsertRows();
    } else if (count < current) {
        beginRemoveRows({}, count, current - 1);
        // Subtracted while the rows still exist; the resize below destroys them.
        for (auto it = rows_.begin() + count; it != rows_.end(); ++it)
            bytes_ -= bytesOf(*it);
        rows_.resize(static_cast<size_t>(count));
        endRemoveRows();
    }
    indexed_ = false;
}

void TAddressBook::SetRow(int row, Row value) {
    Row& target = rows_.at(static_cast<size_t>(row));
    // Both sizes are needed before the move empties `value`.
    bytes_ += bytesOf(value) - bytesOf(target);
    target = std::move(value);
    indexed_ = false;
    emit dataChanged(index(row, 0), index(row, 1));
}

int TAddressBook::Append(Row row) {
    const int at = RowCount();
    beginInsertRows({}, at, at);
    bytes_ += bytesOf(row);
    rows_.push_back(std::move(row));
    endInsertRows();
    // A new last row can update a valid index in place, since no other position shifts; a stale
    // one is left for the rebuild.
    if (indexed_)
        Index(rows_.back(), rows_.size() - 1);
    const std::size_t excess = Excess();
    DropOldest(excess);
    return static_cast<int>(excess);
}

void TAddressBook::Replace(std::vector<Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    if (rows_.empty())
        rows_.emplace_back();
    bytes_ = 0;
    for (const Row& row : rows_)
        bytes_ += bytesOf(row);
    indexed_ = false;
    endResetModel();
    // After the reset has ended, because DropOldest announces its own removal and the two must not
    // nest.
    DropOldest(Excess());
}

std::size_t TAddressBook::Excess() const {
    if (RowCount() <= kMaxRows && bytes_ <= kMaxBytes)
        return 0;
    // Down to nine tenths of both bounds, so that the next rows come in
    // without dropping again; the newest row stays whatever its size.
    constexpr auto kRowsKept = static_cast<std::size_t>(kMaxRows - kMaxRows / 10);
    constexpr qint64 kBytesKept = kMaxBytes - kMaxBytes / 10;
    // With 10001 small rows, 9000 are kept and 1001 go.
    std::size_t drop = rows_.size() > kRowsKept ? rows_.size() - kRowsKept : 0;
    qint64 bytes = bytes_;
    for (std::size_t i = 0; i < drop; ++i)
        bytes -= bytesOf(rows_[i]);
    // Rows dropped for their number are already subtracted; more go only while the bytes are still
    // too many, and drop + 1 spares the newest.
    while (bytes > kBytesKept && drop + 1 < rows_.size())
        bytes -= bytesOf(rows_[drop++]);
    return drop;
}

void TAddressBook::DropOldest(std::size_t count) {
    // Zero would announce a removal from row 0 to row -1.
    if (count == 0)
        return;
    beginRemoveRows({}, 0, static_cast<int>(count) - 1);
    const auto end = rows_.begin() + static_cast<std::ptrdiff_t>(count);
    for (auto it = rows_.begin(); it != end; ++it)
        bytes_ -= bytesOf(*it);
    rows_.erase(rows_.begin(), end);
    indexed_ = false;
    endRemoveRows();
}

// Called in ascending row order, so insert replaces earlier positions and the last row with an IP
// wins.
void TAddressBook::Index(const Row& row, std::size_t at) const {
    ++pairs_[row];
    if (!row.ip.isEmpty())
        lastIp_.insert(row.computer, at);
}

void TAddressBook::EnsureIndexed() const {
    if (indexed_)
        return;
    pairs_.clear();
    lastIp_.clear();
    pairs_.reserve(static_cast<qsizetype>(rows_.size()));
    for (std::size_t i = 0; i < rows_.size(); ++i)
        Index(rows_[i], i);
    indexed_ = true;
}

QByteArray TAddressBook::Resolve(const QByteArray& label) const {
    EnsureIndexed();
    const auto it = lastIp_.constFind(label);
    // The stored position is valid because dropping or replacing rows marks the index stale.
    return it == lastIp_.cend() ? label : rows_[*it].ip;
}

bool TAddressBook::Knows(const Row& pair) const {
    EnsureIndexed();
    return pairs_.contains(pair);
}

int TAddressBook::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : RowCount();
}

int TAddressBook::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 2;
}

QVariant TAddressBook::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole))
        return {};
    const Row& row = At(index.row());
    return parlo::fromCp1251(index.column() == ComputerColumn ? row.computer : row.ip);
}

bool TAddressBook::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || role != Qt::EditRole)
        return false;
    Row& row = rows_.at(static_cast<size_t>(index.row()));
    QByteArray& cell = index.column() == ComputerColumn ? row.computer : row.ip;
    QByteArray text = parlo::toCp1251(value.toString());
    // Taken before the move, while `text` and the old cell still have their sizes.
    bytes_ += text.size() - cell.size();
    cell = std::move(text);
    indexed_ = false;
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags TAddressBook::flags(const QModelIndex& index) const {
    return QAbstractTableModel::flags(index) | Qt::ItemIsEditable;
}
