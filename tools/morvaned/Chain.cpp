/*
 * Runs one chain of relay cards on a serial port from a single worker thread. Start launches Run,
 * which opens the line with backoff and learns the cards by reading each one's status. It then
 * serves queued requests and polls every card between them, until Stop ends it. Submit, the state
 * queries and the announcement methods lock m_mutex, which guards the stop flag, the online state,
 * the last failure, the queue, the card count, the known relay bytes and the announced count, so
 * they may run beside the worker. The card, its collected reports and the setup frames are touched
 * only from Run and what it calls. A line failure takes the chain offline and refuses whatever
 * waits, until an open succeeds again.
 */
#include "Chain.h"

#include <algorithm>

#include "RelayCard.h"
#include "ReportLocations.h"
#include "RunCommandLine.h"
#include "Session.h"

namespace morvaned {

namespace {

// The wait after a failed open doubles from this each time, up to kLongestBackoff: 250, 500, 1000,
// 2000, then 2000 ms again. A successful open starts it over.
constexpr std::chrono::milliseconds kFirstBackoff{250};
// A line that comes back is served again within this.
constexpr std::chrono::milliseconds kLongestBackoff{2000};
// Longer than the driver waits for an answer that is late.
constexpr std::chrono::milliseconds kPollAfterFailure{1000};

// Any report except the one for discarded unread frames counts as a failure; an empty list is no
// failure.
bool Failed(const std::vector<morvane::Error>& reports) {
    return std::any_of(reports.begin(), reports.end(),
                       [](const morvane::Error& r) { return r.location != morvane::where::kUnreadFramesDiscarded; });
}

// Gives location and text of the first report that IsLineFailure marks as a failure of the line.
// An empty string means none is, which callers take as the line still holding.
std::string LineFailure(const std::vector<morvane::Error>& reports) {
    for (const auto& r : reports) {
        if (IsLineFailure(r.location)) {
            const auto d = relayctl::ReportDetail(r);
            return d.location + ": " + d.text;
        }
    }
    return {};
}

// The relay byte in the answer of card `card` to the frame just sent, when
// that answer came and passed the check.
std::optional<std::uint8_t> AnswerOf(CRelayCard& card, int address) {
    // The head of the frame log is the frame sent, and the nodes after it were received. A last
    // node that is the head means nothing came, and a refused last frame failed the check.
    const FrameNode* last = card.LastFrameNode();
    if (last == card.GetFrameLog() || card.LastFrameRefused()) return std::nullopt;
    // An answer carries the sent command subtracted from 255 and the card's address; for a sent
    // command of 3 that is 252. Its data byte is taken as the relay byte.
    for (const FrameNode* node = card.GetFrameLog()->pNext; node != nullptr; node = node->pNext) {
        if (node->Frame.Command == 255 - card.GetWriteFrame().Command && node->Frame.Address == address)
            return node->Frame.Data;
    }
    return std::nullopt;
}

}  // namespace

// Nothing runs until Start; the host is held by reference and must outlive the chain.
Chain::Chain(ChainConfig config, ChainHost& host, std::chrono::milliseconds poll, std::size_t queueLimit)
    : m_config(std::move(config)), m_host(host), m_poll(poll), m_queueLimit(queueLimit) {}

// Stop joins the worker, so Run never touches a destroyed chain.
Chain::~Chain() { Stop(); }

// Call once only: assigning to a std::thread that is still joinable ends the program.
void Chain::Start() {
    m_thread = std::thread([this] { Run(); });
}

// m_stop is set under the lock so that the wait predicates in Run see it. The join returns after
// Run has refused what waited and closed the card, and a second Stop finds nothing to join.
void Chain::Stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    // Given to RunCommand, this lets a command line in progress end early.
    m_interrupt = true;
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

bool Chain::Online() const {
    std::lock_guard lock(m_mutex);
    return m_online;
}

bool Chain::HadFirstTry() const {
    std::lock_guard lock(m_mutex);
    return m_firstTry;
}

// The root of every topic: a prefix of relays and a name of hall give relays/hall.
std::string Chain::Base() const { return m_host.Prefix() + "/" + m_config.name; }

// A request is refused when the service stops, when the chain is offline (with the last failure,
// if any) or when the queue already holds m_queueLimit requests; otherwise it is queued and the
// worker woken. The refusal goes out after the lock is released, since Refuse calls into the host.
// request still holds its contents then, because it is moved only into the queue.
void Chain::Submit(PendingRequest request) {
    std::string refusal;
    {
        std::lock_guard lock(m_mutex);
        if (m_stop) {
            refusal = "the service is stopping";
        } else if (!m_online) {
            refusal = "chain " + m_config.name + " is offline" + (m_lastFailure.empty() ? "" : ": " + m_lastFailure);
        } else if (m_queue.size() >= m_queueLimit) {
            refusal = "chain " + m_config.name + " has " + std::to_string(m_queueLimit) +
                      " requests waiting; this one is refused";
        } else {
            m_queue.push_back(std::move(request));
        }
    }
    if (refusal.empty()) {
        m_wake.notify_one();
        return;
    }
    Refuse(request, refusal);
}

// A command line gets a reply with status 1, empty stdout and the reason on stderr; any other
// request gets a publication on the error topic.
void Chain::Refuse(const PendingRequest& r, const std::string& why) {
    if (const auto* cmd = std::get_if<CommandLine>(&r.request)) {
        m_host.Reply(r.reply, RefusalJson(cmd->line, m_config.port, why), 1,
                     {{"stdout", JsonString("")}, {"stderr", JsonString("morvaned: " + why + "\n")}});
    } else {
        Error(r, {}, why);
    }
}

// Reports of discarded unread frames are left out. The chain's own reason, when given, comes last
// under the name morvaned, and the publication passes false where the state publications pass
// true.
void Chain::Error(const PendingRequest& r, const std::vector<morvane::Error>& reports, const std::string& own) {
    std::vector<std::string> errors;
    std::vector<ErrorDetail> details;
    for (const auto& report : reports) {
        if (report.location == morvane::where::kUnreadFramesDiscarded) continue;
        errors.push_back(relayctl::ReportLine(report));
        details.push_back(relayctl::ReportDetail(report));
    }
    if (!own.empty()) {
        errors.push_back("morvaned: " + own);
        details.push_back({"morvaned", std::nullopt, own});
    }
    m_host.Publish(Base() + "/error", ErrorJson(r.topic, r.payload, errors, details), false);
}

// Each report the card makes is turned into an Error and collected in m_reports, which callers
// clear before each operation and read afterwards. Handle calls this again after each command
// line.
void Chain::Listen(CRelayCard& card) {
    card.SetReportObserver([this](const CRelayCardReport& report) {
        m_reports.push_back(morvane::ErrorFromReport(report.location, static_cast<int>(report.code),
                                                     report.systemText != nullptr ? report.systemText : ""));
        return false;
    });
}

// Destroying the card gives the port back; the reports that belonged to it are dropped with it.
void Chain::Close() {
    m_card.reset();
    m_reports.clear();
}

void Chain::Run() {
    auto backoff = kFirstBackoff;
    auto nextPoll = std::chrono::steady_clock::now();
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) break;
        }
        // Without a card the line is opened first. The first attempt, whatever its outcome, sets
        // m_firstTry and tells the host once.
        if (!m_card) {
            const bool opened = TryOpen();
            bool first = false;
            {
                std::lock_guard lock(m_mutex);
                first = !m_firstTry;
                m_firstTry = true;
            }
            if (first) m_host.ChainChanged();
            // After a failure the worker waits out the backoff, waking early only to stop, then
            // doubles it.
            if (!opened) {
                std::unique_lock lock(m_mutex);
                m_wake.wait_for(lock, backoff, [&] { return m_stop; });
                backoff = std::min(backoff * 2, kLongestBackoff);
                continue;
            }
            // The first poll comes one interval after the open, whose status reads have just run.
            backoff = kFirstBackoff;
            nextPoll = std::chrono::steady_clock::now() + m_poll;
        }
        std::optional<PendingRequest> request;
        {
            std::unique_lock lock(m_mutex);
            // Wakes for a request, for Stop, or when the poll is due; a timeout with an empty
            // queue leads to a poll.
            m_wake.wait_until(lock, nextPoll, [&] { return m_stop || !m_queue.empty(); });
            if (m_stop) break;
            if (!m_queue.empty()) {
                request = std::move(m_queue.front());
                m_queue.pop_front();
            }
        }
        if (request) {
            Handle(*request);
            // After a request that failed, the next poll comes at most kPollAfterFailure from now,
            // but never later than planned. With a 10 s interval and the last poll 2 s ago, it
            // moves from 8 s to 1 s away.
            if (m_pollSoon) {
                nextPoll = std::min(nextPoll, std::chrono::steady_clock::now() + kPollAfterFailure);
                m_pollSoon = false;
            }
        } else {
            // Poll may close the card; the next round then reopens it.
            Poll();
            nextPoll = std::chrono::steady_clock::now() + m_poll;
        }
    }
    // Whatever is still queued at the stop is refused outside the lock, before the card is closed.
    std::deque<PendingRequest> left;
    {
        std::lock_guard lock(m_mutex);
        left.swap(m_queue);
    }
    for (const auto& r : left) Refuse(r, "the service is stopping");
    Close();
}

// Opens a new card that collects its reports and waits for answers, then learns the chain. When
// Init fails, the reason is the first report's location if that report has a code of 0 or no text,
// otherwise its text. Offline is published only on the first attempt, and the log is written only
// when the reason changed, so repeated failures during backoff stay quiet. A chain that was online
// goes offline instead.
bool Chain::TryOpen() {
    m_reports.clear();
    auto card = std::make_unique<CRelayCard>();
    Listen(*card);
    card->SetExchangeEnd(CRelayCard::ExchangeEnd::AnswersIn);
    if (!card->Init(m_config.port.c_str())) {
        std::string why = "cannot open " + m_config.port;
        if (!m_reports.empty()) {
            const auto& r = m_reports.front();
            why += ": " + (r.code == 0 || r.text.empty() ? r.location : r.text);
        }
        card.reset();
        m_reports.clear();
        bool wasOnline = false;
        bool changed = false;
        bool first = false;
        {
            std::lock_guard lock(m_mutex);
            wasOnline = m_online;
            changed = why != m_lastFailure;
            first = !m_firstTry;
            m_lastFailure = why;
        }
        if (wasOnline) {
            GoOffline(why);
        } else if (changed) {
            if (first) m_host.Publish(Base() + "/status", "offline", true);
            m_host.Log("chain " + m_config.name + ": " + why);
        }
        return false;
    }
    m_card = std::move(card);
    m_setupFrames.clear();
    // The setup exchange is kept for command lines: the head as the frame sent, later nodes as
    // received, and the refused mark only on the last received node.
    for (const FrameNode* node = m_card->GetFrameLog(); node != nullptr; node = node->pNext) {
        const bool received = node != m_card->GetFrameLog();
        m_setupFrames.push_back(
            {node->Frame, received, received && node->pNext == nullptr && m_card->LastFrameRefused()});
    }
    const int cards = m_card->GetMaxAddress();
    {
        std::lock_guard lock(m_mutex);
        m_cards = cards;
        // Each card found starts with an unknown relay byte, so that its first answer publishes
        // all eight relays.
        m_relays.assign(static_cast<std::size_t>(cards), std::nullopt);
    }
    // A line failure while reading a card ends the open with the reason stored but m_online
    // untouched; Poll takes the chain offline when it finds it still online.
    for (int k = 1; k <= cards; ++k) {
        m_reports.clear();
        m_card->GetStatusByte(static_cast<BYTE>(k));
        const std::string lost = LineFailure(m_reports);
        if (!lost.empty()) {
            Close();
            std::lock_guard lock(m_mutex);
            m_lastFailure = lost;
            return false;
        }
        if (const auto relays = AnswerOf(*m_card, k)) Learned(k, *relays);
    }
    // Status, info and discovery go out under the lock, in order with Announce. Cards announced
    // before but beyond the count found now get their discovery cleared: 5 announced and 3 found
    // clears cards 4 and 5.
    int announced = 0;
    {
        std::lock_guard lock(m_mutex);
        m_online = true;
        m_lastFailure.clear();
        m_host.Publish(Base() + "/status", "online", true);
        m_host.Publish(Base() + "/info",
                       "{\"port\":" + JsonString(m_config.port) + ",\"cards\":" + std::to_string(cards) + "}", true);
        announced = m_announcedCards;
        AnnounceDiscovery(1, cards, false);
        if (announced > cards) AnnounceDiscovery(cards + 1, announced, true);
        m_announcedCards = cards;
    }
    m_host.Log("chain " + m_config.name + ": online on " + m_config.port + ", " + std::to_string(cards) +
               (cards == 1 ? " card" : " cards"));
    m_host.ChainChanged();
    return true;
}

// Closes the card, marks the chain offline with the reason and takes every queued request under
// the lock. These are refused only after the lock is released, and then the host is told.
void Chain::GoOffline(const std::string& why) {
    Close();
    std::deque<PendingRequest> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_online = false;
        m_lastFailure = why;
        waiting.swap(m_queue);
        m_host.Publish(Base() + "/status", "offline", true);
    }
    m_host.Log("chain " + m_config.name + ": offline: " + why);
    for (const auto& r : waiting) Refuse(r, "chain " + m_config.name + " is offline: " + why);
    m_host.ChainChanged();
}

// A command line runs through RunCommand with the port, the reply line, the setup frames and the
// stop flag. An output of text gives stdout from the full text and quiet from the short one; any
// non-empty output adds stderr, and an empty one adds no property.
void Chain::Handle(PendingRequest& r) {
    if (const auto* cmd = std::get_if<CommandLine>(&r.request)) {
        const CommandResult result =
            RunCommand(*m_card, cmd->line, {m_config.port, r.line, m_setupFrames, &m_interrupt});
        Listen(*m_card);
        // As JSON strings: a user property may hold no line break.
        std::vector<std::pair<std::string, std::string>> properties;
        if (r.output == "text" || r.output == "quiet")
            properties.emplace_back("stdout", JsonString(r.output == "text" ? result.text : result.quiet));
        if (!r.output.empty()) properties.emplace_back("stderr", JsonString(result.errorText));
        m_host.Reply(r.reply, result.json, result.status, properties);
        // A line failure takes the chain offline after the reply has gone.
        if (result.lineFailed) {
            GoOffline("the line failed during `" + cmd->line + "`");
            return;
        }
        // There is nothing to learn when no frame went out or no operation was recognised.
        if (!result.sent || !result.op) return;
        // An answer from one card gives its relay byte directly; any operation other than Status
        // and Options is followed by a poll of every card.
        if (result.address != 0 && result.relays) {
            Learned(result.address, *result.relays);
        } else if (*result.op != relayctl::Operation::Status && *result.op != relayctl::Operation::Options) {
            // A broadcast, or a frame sent by hand: read what it did.
            Poll();
        }
        return;
    }
    // Both request kinds name a card, and a number above the count found is refused before any
    // frame goes out. With 3 cards, card 5 gives the text card 5 is not on chain, then the name,
    // then (cards 1 to 3).
    int card = 0;
    if (const auto* set = std::get_if<RelaySet>(&r.request)) card = set->card;
    if (const auto* set = std::get_if<CardSet>(&r.request)) card = set->card;
    int cards = 0;
    {
        std::lock_guard lock(m_mutex);
        cards = m_cards;
    }
    if (card > cards) {
        Error(r, {},
              "card " + std::to_string(card) + " is not on chain " + m_config.name +
                  (cards == 0 ? " (no cards)" : " (cards 1 to " + std::to_string(cards) + ")"));
        return;
    }
    m_reports.clear();
    const auto address = static_cast<BYTE>(card);
    if (const auto* set = std::get_if<RelaySet>(&r.request)) {
        switch (set->action) {
        case RelayAction::On: m_card->RelayOn(address, set->relay); break;
        case RelayAction::Off: m_card->RelayOff(address, set->relay); break;
        // Toggle takes a mask with one bit per relay, relay 1 in the lowest bit: relay 3 gives 4.
        case RelayAction::Toggle: m_card->RelayCardToggle(address, static_cast<BYTE>(1u << (set->relay - 1))); break;
        }
    } else {
        m_card->SetRelays(address, std::get<CardSet>(r.request).relays);
    }
    // A line failure is reported to the requester with the card's reports, then the chain goes
    // offline.
    const std::string lost = LineFailure(m_reports);
    if (!lost.empty()) {
        Error(r, m_reports, "the line failed; chain " + m_config.name + " is offline");
        GoOffline(lost);
        return;
    }
    const auto relays = AnswerOf(*m_card, card);
    // With no checked answer or any failure report, the requester gets the reports, plus its own
    // text only when no answer came.
    if (!relays || Failed(m_reports)) {
        Error(r, m_reports, relays ? "" : "no answer from card " + std::to_string(card) + " passed the check");
        // The card may yet have switched, its answer late: read every card
        // once what is late has come.
        m_pollSoon = true;
        return;
    }
    Learned(card, *relays);
}

// Reads every card's status byte in turn, and a line failure takes the chain offline at once. Of
// the cards without a checked answer, only the lowest number is remembered, and after the round
// the chain is set up again.
void Chain::Poll() {
    int cards = 0;
    {
        std::lock_guard lock(m_mutex);
        cards = m_cards;
    }
    int silent = 0;
    for (int k = 1; k <= cards; ++k) {
        m_reports.clear();
        m_card->GetStatusByte(static_cast<BYTE>(k));
        const std::string lost = LineFailure(m_reports);
        if (!lost.empty()) {
            GoOffline(lost);
            return;
        }
        if (const auto relays = AnswerOf(*m_card, k)) {
            Learned(k, *relays);
        } else if (silent == 0) {
            silent = k;
        }
    }
    if (silent == 0) return;
    // A card that stopped answering: the chain may have changed. SETUP
    // again learns it; the next round of the worker opens the line anew.
    m_host.Log("chain " + m_config.name + ": card " + std::to_string(silent) + " did not answer; SETUP again");
    Close();
    // TryOpen already goes offline when Init fails on a chain that was online. A line failure
    // during its status reads leaves m_online set, so this takes the chain offline with the reason
    // it stored.
    if (!TryOpen()) {
        bool online = false;
        std::string why;
        {
            std::lock_guard lock(m_mutex);
            online = m_online;
            why = m_lastFailure;
        }
        if (online) GoOffline(why);
    }
}

// A card number outside the known count is ignored, and an unchanged byte publishes nothing. Only
// a change reaches PublishCard, still under the lock.
void Chain::Learned(int card, std::uint8_t relays) {
    std::lock_guard lock(m_mutex);
    if (card < 1 || card > static_cast<int>(m_relays.size())) return;
    auto& known = m_relays[static_cast<std::size_t>(card - 1)];
    if (known == relays) return;
    const auto previous = known;
    known = relays;
    PublishCard(card, previous, relays);
}

// Under m_mutex, so that two publications of a card never cross.
void Chain::PublishCard(int card, std::optional<std::uint8_t> previous, std::uint8_t now) {
    const std::string base = Base() + "/" + std::to_string(card);
    // With a previous byte, only relays whose bit differs are published; without one, all eight
    // are. From 5 to 4 only bit 1 differs, so relay 1 alone is published, as OFF.
    for (int relay = 1; relay <= 8; ++relay) {
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << (relay - 1));
        if (previous && ((*previous ^ now) & bit) == 0) continue;
        m_host.Publish(base + "/" + std::to_string(relay) + "/state", (now & bit) ? "ON" : "OFF", true);
    }
    // The whole byte follows as a decimal number every time.
    m_host.Publish(base + "/state", std::to_string(now), true);
}

// Under m_mutex.
void Chain::AnnounceDiscovery(int fromCard, int toCard, bool clear) {
    // With no discovery names from the host nothing is published. Clearing publishes an empty
    // payload for each of the eight relays of each card in the range. Otherwise the payload is
    // built with the relay's configured name, or with an empty string when none is set.
    const auto names = m_host.Discovery(m_config.name);
    if (!names) return;
    for (int card = fromCard; card <= toCard; ++card) {
        for (int relay = 1; relay <= 8; ++relay) {
            std::string payload;
            if (!clear) {
                const auto named = m_config.relayNames.find({card, relay});
                payload = DiscoveryPayload(*names, card, relay,
                                           named == m_config.relayNames.end() ? std::string() : named->second);
            }
            m_host.Publish(DiscoveryTopic(*names, card, relay), payload, true);
        }
    }
}

// Publishes the whole state again: status, info when online, every card's known byte in full, then
// discovery for the cards announced. With discoveryOnly, only the discovery part runs.
void Chain::Announce(bool discoveryOnly) {
    std::lock_guard lock(m_mutex);
    if (!discoveryOnly) {
        m_host.Publish(Base() + "/status", m_online ? "online" : "offline", true);
        if (m_online) {
            m_host.Publish(Base() + "/info",
                           "{\"port\":" + JsonString(m_config.port) + ",\"cards\":" + std::to_string(m_cards) + "}",
                           true);
        }
        for (std::size_t i = 0; i < m_relays.size(); ++i) {
            if (m_relays[i]) PublishCard(static_cast<int>(i + 1), std::nullopt, *m_relays[i]);
        }
    }
    AnnounceDiscovery(1, m_announcedCards, false);
}

// Clears the announced discovery but keeps the count, so a later Announce restores the same cards.
void Chain::ClearDiscovery() {
    std::lock_guard lock(m_mutex);
    AnnounceDiscovery(1, m_announcedCards, true);
}

// Clears discovery, sets the announced count to 0 so Announce publishes no discovery, and
// publishes offline.
void Chain::Withdraw() {
    std::lock_guard lock(m_mutex);
    AnnounceDiscovery(1, m_announcedCards, true);
    m_announcedCards = 0;
    m_host.Publish(Base() + "/status", "offline", true);
}

}  // namespace morvaned
