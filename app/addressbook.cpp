// SPDX-License-Identifier: GPL-3.0-or-later
#include "addressbook.h"

#include "platform/codepage.h"

// Keeps the pairs in one vector and presents it as an editable table of two columns. Changes to
// the vector are announced through the model's signals, which keeps attached views in step with
// it. Lookups scan the rows in order and compare raw bytes; only the table cells are converted to
// and from Unicode text.
TAddressBook::TAddressBook(QObject* parent) : QAbstractTableModel(parent) {}

void TAddressBook::SetRowCount(int count) {
    count = std::max(count, 1);
    const int current = RowCount();
    if (count > current) {
        // Qt wants inclusive indexes, announced before the vector changes: growing from 2 to 5
        // rows announces 2 to 4.
        beginInsertRows({}, current, count - 1);
        rows_.resize(static_cast<size_t>(count));
        endInsertRows();
    } else if (count < current) {
        beginRemoveRows({}, count, current - 1);
        rows_.resize(static_cast<size_t>(count));
        endRemoveRows();
    }
}

void TAddressBook::SetRow(int row, Row value) {
    // A row out of range throws here, before any signal is sent.
    rows_.at(static_cast<size_t>(row)) = std::move(value);
    emit dataChanged(index(row, 0), index(row, 1));
}

void TAddressBook::Append(Row row) {
    const int at = RowCount();
    beginInsertRows({}, at, at);
    rows_.push_back(std::move(row));
    endInsertRows();
}

void TAddressBook::Replace(std::vector<Row> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    // Still inside the reset, so no view ever sees the table without rows.
    if (rows_.empty())
        rows_.emplace_back();
    endResetModel();
}

QByteArray TAddressBook::Resolve(const QByteArray& label) const {
    QByteArray recipient = label;
    for (const Row& row : rows_)
        if (row.computer == label && !row.ip.isEmpty())
            recipient = row.ip;
    return recipient;
}

bool TAddressBook::Knows(const Row& pair) const {
    return std::find(rows_.begin(), rows_.end(), pair) != rows_.end();
}

int TAddressBook::rowCount(const QModelIndex& parent) const {
    // Cells have no children, so a valid parent has no rows.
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
    (index.column() == ComputerColumn ? row.computer : row.ip) = parlo::toCp1251(value.toString());
    emit dataChanged(index, index);
    return true;
}

Qt::ItemFlags TAddressBook::flags(const QModelIndex& index) const {
    return QAbstractTableModel::flags(index) | Qt::ItemIsEditable;
}
