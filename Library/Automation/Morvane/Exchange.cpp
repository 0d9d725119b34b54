#include "Exchange.h"

#include <QRegularExpression>

namespace {

constexpr const char* kCheckLocation = "CRelayCard::CheckResponse";
// The write failed outright; a short write ("writes more or less as 4
// bytes") put part of the frame on the line.
constexpr const char* kWriteFailed = "CRelayCard::WriteCommand : WriteFile";

}  // namespace

QStringList ExchangeRecord::Failures() const {
    QStringList out;
    for (const QString& r : reports)
        if (!r.startsWith(QLatin1String(kCheckLocation))) out << r;
    return out;
}

CExchangeWatch::CExchangeWatch() : m_Started(QDateTime::currentDateTime()) {
    m_Previous = morvane::SetMessageBoxHook([this](const char* text, const char* caption) {
        m_Reports << ReportLocation(text);
        if (m_Previous) return m_Previous(text, caption);
        // Nothing was installed before: the platform's own way, which is to
        // leave the report on standard error.
        morvane::MessageBoxHook self = morvane::SetMessageBoxHook({});
        const int result = morvane::ShowMessageBox(text, caption);
        morvane::SetMessageBoxHook(std::move(self));
        return result;
    });
}

CExchangeWatch::~CExchangeWatch() { morvane::SetMessageBoxHook(std::move(m_Previous)); }

ExchangeRecord CExchangeWatch::Finish(CRelayCard& card) {
    ExchangeRecord r;
    r.started = m_Started;
    r.finished = QDateTime::currentDateTime();
    for (const FrameNode* node = card.GetFrameLog(); node; node = node->pNext) r.frames.push_back(node->Frame);
    r.lastRefused = r.frames.size() > 1 && card.LastFrameRefused();
    r.reports = m_Reports;
    r.written = !m_Reports.contains(QLatin1String(kWriteFailed));
    // "CRelayCard::RelayOn : invalid card address", "... : no broadcast",
    // "... : invalid relay number", "... : invalid options".
    static const QRegularExpression check(QStringLiteral("^CRelayCard::\\w+ : (invalid |no broadcast$)"));
    for (const QString& location : m_Reports)
        if (check.match(location).hasMatch()) r.refusedByChecks = true;
    return r;
}

QString ReportLocation(const char* text) {
    const QString s = QString::fromLocal8Bit(text);
    static const QRegularExpression report(QStringLiteral("^ERROR: -?\\d+: (.*)\\.\\n\\r"),
                                           QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = report.match(s);
    if (m.hasMatch()) return m.captured(1);
    return s.trimmed();
}

QString FrameHex(const RelayFrame& f) {
    return QStringLiteral("%1 %2 %3 %4")
        .arg(f.Command, 2, 16, QLatin1Char('0'))
        .arg(f.Address, 2, 16, QLatin1Char('0'))
        .arg(f.Data, 2, 16, QLatin1Char('0'))
        .arg(f.Checksum, 2, 16, QLatin1Char('0'))
        .toUpper();
}

QString FrameDecimal(const RelayFrame& f) {
    return QStringLiteral("%1 %2 %3 %4").arg(f.Command).arg(f.Address).arg(f.Data).arg(f.Checksum);
}

QString FrameCommandName(const RelayFrame& f, bool received) {
    if (received) {
        // The answer codes 247 to 255 stand for the commands 8 down to 0.
        if (const char* answered = RelayCommandName(static_cast<std::uint8_t>(255 - f.Command)))
            return QStringLiteral("Antwort auf %1").arg(QString::fromUtf8(answered));
    }
    if (const char* name = RelayCommandName(f.Command)) return QString::fromUtf8(name);
    return QStringLiteral("unbekannt (%1)").arg(f.Command);
}

QString RefusalReason(const RelayFrame& sent, const RelayFrame& answer) {
    if (RelayChecksum(answer.Command, answer.Address, answer.Data) != answer.Checksum)
        return QStringLiteral("Prüfsumme falsch");
    if (const char* name = RelayCommandName(sent.Command))
        return QStringLiteral("keine gültige Antwort auf %1").arg(QString::fromUtf8(name));
    return QStringLiteral("Kommando %1 unbekannt").arg(sent.Command);
}

QColor RefusedBackground() { return QColor(0xF6, 0xCF, 0xCF); }
QColor RefusedForeground() { return QColor(0x8B, 0x00, 0x00); }
