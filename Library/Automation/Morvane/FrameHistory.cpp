/*
 * Turns each finished exchange into table rows, one for the sent frame and one for each received
 * frame, and keeps them in a bounded deque whose oldest rows go once the limit is passed. The rows
 * have three readers: the view through data and headerData, the clipboard through RowsAsText, and
 * a file through Csv and SaveCsv. All three take their texts from Cell, so they match. The one
 * exception is the CSV time column, which adds the date.
 */
#include "FrameHistory.h"

#include <QSaveFile>
#include <algorithm>

namespace {

// Indexed by the Column enum, so the order here must follow ColExchange to ColVerdict.
constexpr const char* kHeadings[CFrameHistory::ColumnCount] = {
    "Austausch", "Zeit", "Richtung", "Hex", "Dezimal", "Kommando", "Prüfung",
};

// A field is quoted only when it holds a comma, a quote, CR or LF, and inner quotes are doubled.
// For example, a"b,c becomes "a""b,c".
QString CsvField(const QString& text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')) &&
        !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

}  // namespace

CFrameHistory::CFrameHistory(QObject* parent) : QAbstractTableModel(parent) {}

void CFrameHistory::Append(const ExchangeRecord& exchange) {
    // An exchange without frames adds no row and takes no exchange number.
    if (exchange.frames.empty()) return;
    // Pre-increment, so the first exchange of the run gets number 1.
    const qint64 number = ++m_Exchanges;
    std::vector<Row> rows;

    Row sent;
    sent.exchange = number;
    sent.time = exchange.started;
    // The sent row always carries the start time; a failed write marks it as not sent.
    sent.direction = exchange.written ? Direction::Sent : Direction::NotSent;
    sent.frame = exchange.frames.front();
    // Failures leave out the answer check's refusals, which show on their own received row
    // instead. An error note takes precedence over "keine Antwort".
    const QStringList failures = exchange.Failures();
    if (!failures.isEmpty())
        sent.note = QStringLiteral("Fehler: ") + failures.join(QStringLiteral("; "));
    else if (!exchange.Answered())
        sent.note = QStringLiteral("keine Antwort");
    rows.push_back(sent);

    // Frames after the first are the received ones.
    for (std::size_t i = 1; i < exchange.frames.size(); ++i) {
        Row r;
        r.exchange = number;
        // The driver hands the answers over when the line has fallen quiet.
        r.time = exchange.finished;
        r.direction = Direction::Received;
        r.frame = exchange.frames[i];
        // Only the last received frame can be refused. For example, with three frames and
        // lastRefused set, row i=2 is refused and i=1 is accepted.
        const bool refused = exchange.lastRefused && i + 1 == exchange.frames.size();
        r.verdict = refused ? Verdict::Refused : Verdict::Accepted;
        r.note = refused ? QStringLiteral("abgewiesen: ") + RefusalReason(sent.frame, r.frame)
                         : QStringLiteral("angenommen");
        rows.push_back(r);
    }

    // The rows are gathered first so that one insert notification covers the whole exchange. With
    // 10 rows and 3 new ones, the range is 10 to 12.
    const int first = static_cast<int>(m_Rows.size());
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
    m_Rows.insert(m_Rows.end(), rows.begin(), rows.end());
    endInsertRows();
    // Trimming after the insert keeps the newest rows and drops the oldest.
    DropBeyondLimit();
}

void CFrameHistory::SetLimit(int rows) {
    // Zero or negative becomes 1, so the newest row always stays.
    m_Limit = std::max(1, rows);
    DropBeyondLimit();
}

void CFrameHistory::DropBeyondLimit() {
    if (static_cast<qint64>(m_Rows.size()) <= m_Limit) return;
    // With a limit of 100000 and 100003 rows, excess is 3, and rows 0 to 2 go.
    const int excess = static_cast<int>(m_Rows.size()) - m_Limit;
    // Counted first: whoever hears of the removal reads the count.
    m_Dropped += excess;
    beginRemoveRows(QModelIndex(), 0, excess - 1);
    m_Rows.erase(m_Rows.begin(), m_Rows.begin() + excess);
    endRemoveRows();
    emit RowsDropped(m_Dropped);
}

QString CFrameHistory::Heading(int column) {
    // An out-of-range section gives an empty heading instead of reading past the array.
    if (column < 0 || column >= ColumnCount) return {};
    return QString::fromUtf8(kHeadings[column]);
}

QString CFrameHistory::DirectionText(Direction d) {
    switch (d) {
    case Direction::Sent: return QStringLiteral("gesendet");
    case Direction::NotSent: return QStringLiteral("nicht gesendet");
    case Direction::Received: return QStringLiteral("empfangen");
    }
    // Reached only for a value outside the enum.
    return {};
}

QString CFrameHistory::Cell(int row, int column) const {
    // RowAt does no bounds check, so the caller must pass an existing row.
    const Row& r = RowAt(row);
    switch (column) {
    case ColExchange: return QString::number(r.exchange);
    case ColTime: return r.time.toString(QStringLiteral("HH:mm:ss.zzz"));
    case ColDirection: return DirectionText(r.direction);
    case ColHex: return FrameHex(r.frame);
    case ColDecimal: return FrameDecimal(r.frame);
    // Received frames are named as the answer to a command.
    case ColCommand: return FrameCommandName(r.frame, r.direction == Direction::Received);
    case ColVerdict: return r.note;
    default: return {};
    }
}

// The list is taken by value, so sorting and de-duplicating leave the caller's list alone. Each
// row appears once, and rows outside the history are skipped silently.
QString CFrameHistory::RowsAsText(QList<int> rows) const {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    QString text;
    for (int row : rows) {
        if (row < 0 || row >= rowCount()) continue;
        QStringList cells;
        for (int c = 0; c < ColumnCount; ++c) cells << Cell(row, c);
        text += cells.join(QLatin1Char('\t')) + QLatin1Char('\n');
    }
    return text;
}

QString CFrameHistory::Csv() const {
    QStringList header;
    for (int c = 0; c < ColumnCount; ++c) header << CsvField(Heading(c));
    // Lines end in CRLF, as RFC 4180 asks.
    QString csv = header.join(QLatin1Char(',')) + QLatin1String("\r\n");
    for (int row = 0; row < rowCount(); ++row) {
        QStringList cells;
        for (int c = 0; c < ColumnCount; ++c) {
            // The file keeps the date too: a run may cross midnight, and the
            // file outlives the day.
            const QString cell =
                c == ColTime ? RowAt(row).time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) : Cell(row, c);
            cells << CsvField(cell);
        }
        csv += cells.join(QLatin1Char(',')) + QLatin1String("\r\n");
    }
    return csv;
}

bool CFrameHistory::SaveCsv(const QString& path, QString* error) const {
    // QSaveFile writes to a temporary file and replaces path only when commit succeeds.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    const QByteArray bytes = Csv().toUtf8();
    // A short write or a failed commit both fail the save. The reason is read before
    // cancelWriting, which discards the temporary file so that an existing file stays as it was.
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        if (error) *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

int CFrameHistory::rowCount(const QModelIndex& parent) const {
    // A flat table: any valid parent has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_Rows.size());
}

int CFrameHistory::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant CFrameHistory::data(const QModelIndex& index, int role) const {
    // Guards the row before RowAt, which does not check it.
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const Row& r = RowAt(index.row());
    const bool refused = r.verdict == Verdict::Refused;
    switch (role) {
    case Qt::DisplayRole: return Cell(index.row(), index.column());
    case Qt::ToolTipRole:
        // A refused row shows its note in every column, so the reason can be seen from any cell.
        if (refused) return QStringLiteral("Antwort ") + r.note;
        if (index.column() == ColVerdict && !r.note.isEmpty()) return r.note;
        return {};
    // Only refused rows get colours; all others keep the view's defaults.
    case Qt::BackgroundRole: return refused ? QVariant(RefusedBackground()) : QVariant();
    case Qt::ForegroundRole: return refused ? QVariant(RefusedForeground()) : QVariant();
    default: return {};
    }
}

QVariant CFrameHistory::headerData(int section, Qt::Orientation orientation, int role) const {
    // There is no vertical header text; the window hides that header anyway.
    if (orientation != Qt::Horizontal) return {};
    if (role == Qt::DisplayRole) return Heading(section);
    if (role == Qt::ToolTipRole && section == ColTime)
        return QStringLiteral(
            "Gesendet: Beginn des Austauschs. Empfangen: Ende des Austauschs, wenn die Leitung ruhig wurde.");
    return {};
}
