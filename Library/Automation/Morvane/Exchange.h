// One exchange of the driver as the dialog's windows show it: the frames of
// its log, when it ran and what the driver reported on the way. The windows
// never read the port themselves; they read the driver's log after each
// exchange, and the driver's reports tell them what the log cannot (a frame
// that never left, a read that failed).
#pragma once

#include <QColor>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <vector>

#include "Error.h"
#include "Platform.h"
#include "RelayCard.h"

struct ExchangeRecord {
    QDateTime started;   // when the operation began to send
    QDateTime finished;  // when it returned: every answer had come by then
    // The frame sent first, then each frame received, as the log held them.
    std::vector<RelayFrame> frames;
    // The last frame received failed the answer check (the driver's word).
    bool lastRefused = false;
    // False when the write failed: the first frame never left.
    bool written = true;
    // A card operation's own check refused it: nothing was sent, and the
    // log still holds an earlier exchange.
    bool refusedByChecks = false;
    // The locations of the driver's reports, in order
    // ("CRelayCard::ReadResponse : ReadFile").
    QStringList reports;

    bool Answered() const { return frames.size() > 1; }
    // The reports that are not the answer check's refusal.
    QStringList Failures() const;
};

// Listens to the card's reports while one operation runs; each one still
// goes on to whatever shows them (the report box, a test's recorder, or
// standard error when nothing is installed).
class CExchangeWatch {
public:
    explicit CExchangeWatch(CRelayCard& card);
    ~CExchangeWatch();
    CExchangeWatch(const CExchangeWatch&) = delete;
    CExchangeWatch& operator=(const CExchangeWatch&) = delete;

    // The exchange as the driver's log holds it now.
    ExchangeRecord Finish(CRelayCard& card);

private:
    CRelayCard& m_Card;
    QDateTime m_Started;
    std::vector<morvane::Error> m_Errors;
};

// The texts the windows show for a frame.
QString FrameHex(const RelayFrame& f);      // "06 01 80 87"
QString FrameDecimal(const RelayFrame& f);  // "6 1 128 135"
// The command a frame sent names, or the command a frame received answers
// ("Antwort auf SET_SINGLE"); a received frame with a command code (after a
// broadcast) is named by it.
QString FrameCommandName(const RelayFrame& f, bool received);
// Why the answer check refused `answer` to `sent`, in the check's order:
// the checksum first, then the answer code.
QString RefusalReason(const RelayFrame& sent, const RelayFrame& answer);

// How a refused answer is marked wherever frames are listed.
QColor RefusedBackground();
QColor RefusedForeground();
