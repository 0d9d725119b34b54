// CFrameHistory: every frame of every exchange of this run, oldest first,
// one frame a row. The main dialog owns it from its start-up on and adds
// each exchange when it has ended; the history window only shows it.
//
// It is bounded: past the limit the oldest rows go, and the history counts
// them, so that a window can say so.
#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QList>
#include <QString>
#include <deque>

#include "Exchange.h"

class CFrameHistory : public QAbstractTableModel {
    Q_OBJECT

public:
    static constexpr int DefaultLimit = 100'000;

    enum Column { ColExchange, ColTime, ColDirection, ColHex, ColDecimal, ColCommand, ColVerdict, ColumnCount };
    enum class Direction { Sent, NotSent, Received };
    enum class Verdict { None, Accepted, Refused };

    struct Row {
        qint64 exchange = 0;  // counted from 1 in this run
        QDateTime time;
        Direction direction = Direction::Sent;
        RelayFrame frame;
        Verdict verdict = Verdict::None;
        QString note;  // what the verdict column says
    };

    explicit CFrameHistory(QObject* parent = nullptr);

    void Append(const ExchangeRecord& exchange);

    // Rows beyond the limit go at once, the oldest first.
    void SetLimit(int rows);
    int Limit() const { return m_Limit; }
    qint64 DroppedRows() const { return m_Dropped; }
    qint64 Exchanges() const { return m_Exchanges; }
    const Row& RowAt(int row) const { return m_Rows[static_cast<std::size_t>(row)]; }

    // The cells of one row as the window shows them.
    QString Cell(int row, int column) const;
    static QString Heading(int column);
    static QString DirectionText(Direction d);

    // The given rows as text, one line a row, the cells separated by tabs,
    // in the history's order whatever the order of `rows`.
    QString RowsAsText(QList<int> rows) const;
    // The whole history as CSV (RFC 4180): a header row, then one frame a
    // row, with the date in the time column.
    QString Csv() const;
    // Writes Csv() to `path` in UTF-8, all or nothing: an existing file is
    // replaced only once the new one is complete. False with the reason in
    // *error.
    bool SaveCsv(const QString& path, QString* error) const;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

signals:
    void RowsDropped(qint64 total);

private:
    void DropBeyondLimit();

    std::deque<Row> m_Rows;
    int m_Limit = DefaultLimit;
    qint64 m_Dropped = 0;
    qint64 m_Exchanges = 0;
};
