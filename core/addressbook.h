// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QHash>
#include <vector>

// The pairs of (computer name, IP address) that this copy has learned. Rows
// are appended at the end or replaced as a whole, never sorted; there is
// always at least one row. Cells are Windows-1251 bytes compared exactly.
// As a table model it is what the hidden grid of the main window and the
// lists dialog show.
//
// The book learns from whatever arrives over the network, so it is bounded
// like the history: past kMaxRows rows or kMaxBytes bytes of cells, the
// oldest rows (those at the top) go, a tenth at a time, and the newest row
// always stays. An office has far fewer computers.
class TAddressBook : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Row {
        QByteArray computer;
        QByteArray ip;
        bool operator==(const Row&) const = default;
    };
    enum Column { ComputerColumn = 0, IpColumn = 1 };

    static constexpr int kMaxRows = 10000;
    static constexpr qint64 kMaxBytes = 4 * 1024 * 1024;

    explicit TAddressBook(QObject* parent = nullptr);

    int RowCount() const { return static_cast<int>(rows_.size()); }
    // Never fewer than one row; new rows are empty.
    void SetRowCount(int count);
    const Row& At(int row) const { return rows_.at(static_cast<size_t>(row)); }
    void SetRow(int row, Row value);
    // Returns how many of the oldest rows went to keep the book in its bounds.
    int Append(Row row);
    const std::vector<Row>& Rows() const { return rows_; }
    // Replaces every row; an empty list leaves one empty row. Rows beyond
    // the bounds are dropped from the top.
    void Replace(std::vector<Row> rows);
    // Bytes in all cells.
    qint64 Bytes() const { return bytes_; }

    // The IP of the last row whose computer cell is exactly `label` and whose
    // IP cell is not empty; otherwise `label` itself.
    QByteArray Resolve(const QByteArray& label) const;
    // Some row holds exactly this pair.
    bool Knows(const Row& pair) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    // Rows to drop from the top so that the bounds hold, with room to spare.
    std::size_t Excess() const;
    void DropOldest(std::size_t count);
    void Index(const Row& row, std::size_t at) const;
    void EnsureIndexed() const;

    std::vector<Row> rows_{Row{}};
    qint64 bytes_ = 0;
    // Lookups by hash: learning checks every arrival against the whole book.
    // Rebuilt on demand after any change but an append.
    mutable bool indexed_ = false;
    mutable QHash<Row, int> pairs_;                 // pair -> how many rows hold it
    mutable QHash<QByteArray, std::size_t> lastIp_; // computer -> last row with an IP
};

size_t qHash(const TAddressBook::Row& row, size_t seed = 0) noexcept;
