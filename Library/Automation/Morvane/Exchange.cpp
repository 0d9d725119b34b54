#include "Exchange.h"

#include <iterator>

#include "ReportLocations.h"

namespace {

namespace where = morvane::where;

// The answer check's refusals: the history shows them as the refused answer
// itself rather than as a failure of the exchange.
bool IsAnswerCheck(const std::string& location) {
    if (location == where::kChecksumError || location == where::kUndefinedCommand) return true;
    for (const char* refused : where::kRefusedAnswer)
        if (location == refused) return true;
    return false;
}

// A card operation's own checks of its arguments: they refuse before
// anything is sent.
constexpr const char* kArgumentChecks[] = {
    where::kSetWriteCommandInvalid,    where::kSetWriteAddressInvalid,     where::kRelayOnInvalidAddress,
    where::kRelayOnInvalidRelay,       where::kRelayOffInvalidAddress,     where::kRelayOffInvalidRelay,
    where::kRelayCardOnInvalidAddress, where::kRelayCardOffInvalidAddress, where::kRelayCardToggleInvalidAddress,
    where::kSetRelaysInvalidAddress,   where::kGetStatusByteBroadcast,     where::kGetStatusByteInvalidAddress,
    where::kSetOptionsInvalidAddress,  where::kSetOptionsInvalidOptions,   where::kGetOptionsBroadcast,
    where::kGetOptionsInvalidAddress,
};

bool IsArgumentCheck(const std::string& location) {
    for (const char* check : kArgumentChecks)
        if (location == check) return true;
    return false;
}

}  // namespace

QStringList ExchangeRecord::Failures() const {
    QStringList out;
    for (const QString& location : reports)
        if (!IsAnswerCheck(location.toStdString())) out << location;
    return out;
}

// The reports still go on to whatever shows them: only the card's observer
// is borrowed, and it lets every report pass.
CExchangeWatch::CExchangeWatch(CRelayCard& card) : m_Card(card), m_Started(QDateTime::currentDateTime()) {
    m_Card.SetReportObserver([this](const CRelayCardReport& report) {
        m_Errors.push_back(morvane::ErrorFromReport(report.location, static_cast<int>(report.code),
                                                    report.systemText != nullptr ? report.systemText : ""));
        return true;
    });
}

CExchangeWatch::~CExchangeWatch() { m_Card.SetReportObserver(nullptr); }

ExchangeRecord CExchangeWatch::Finish(CRelayCard& card) {
    ExchangeRecord r;
    r.started = m_Started;
    r.finished = QDateTime::currentDateTime();
    for (const FrameNode* node = card.GetFrameLog(); node; node = node->pNext) r.frames.push_back(node->Frame);
    r.lastRefused = r.frames.size() > 1 && card.LastFrameRefused();
    for (const morvane::Error& e : m_Errors) {
        r.reports << QString::fromStdString(e.location);
        // A short write put part of the frame on the line; only an outright
        // failure kept it off.
        if (e.location == where::kWriteFile) r.written = false;
        if (IsArgumentCheck(e.location)) r.refusedByChecks = true;
    }
    return r;
}

QString FrameHex(const RelayFrame& f) { return QString::fromLatin1(RelayFrameHex(f)); }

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
