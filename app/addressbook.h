// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <vector>

// The pairs of (computer name, IP address) that this copy has learned. Rows
// are appended at the end or replaced as a whole, never sorted; there is
// always at least one row. Cells are Windows-1251 bytes compared exactly.
// As a table model it is what the hidden grid of the main window and the
// lists dialog show.
class TAddressBook : public QAbstractTableModel {
    Q_OBJECT
public:
    struct Row {
        QByteArray computer;
        QByteArray ip;
        bool operator==(const Row&) const = default;
    };
    enum Column { ComputerColumn = 0, IpColumn = 1 };

    explicit TAddressBook(QObject* parent = nullptr);

    int RowCount() const { return static_cast<int>(rows_.size()); }
    // Never fewer than one row; new rows are empty.
    void SetRowCount(int count);
    const Row& At(int row) const { return rows_.at(static_cast<size_t>(row)); }
    void SetRow(int row, Row value);
    void Append(Row row);
    const std::vector<Row>& Rows() const { return rows_; }
    // Replaces every row; an empty list leaves one empty row.
    void Replace(std::vector<Row> rows);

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
    std::vector<Row> rows_{Row{}};
};
