/*
 * Builds and drives the relay panel: a grid with one row for each card address from 1 up to the
 * host's HighestAddress. A relay, "alle an" or "alle aus" click goes Run → Exchange → the host's
 * RunCardOperation → ShowAnswer, which sets the row's state and status from the exchange record;
 * ShowRow then paints the buttons and the status label. A refresh reads every card the same way
 * within a single busy period. m_bBusy, set by SetBusy and cleared by EndBusy, lets only one
 * exchange run at a time, and a row's state comes only from that card's answer.
 */
#include "RelayPanel.h"

#include <QAction>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Two upper-case hex digits, then the relays that are on, with bit 0 as relay 1: 0x05 gives "05
// (an: 1, 3)". 0x00 and 0xFF get their own words instead of a list.
QString StateText(BYTE state) {
    QString text = QStringLiteral("%1").arg(state, 2, 16, QLatin1Char('0')).toUpper();
    if (state == 0) return text + QStringLiteral(" (alle aus)");
    if (state == 0xFF) return text + QStringLiteral(" (alle an)");
    QStringList on;
    for (int relay = 1; relay <= 8; ++relay)
        if (state & (1u << (relay - 1))) on << QString::number(relay);
    return text + QStringLiteral(" (an: %1)").arg(on.join(QStringLiteral(", ")));
}

}  // namespace

CRelayPanel::CRelayPanel(CRelayPanelHost& host, QWidget& window)
    : QDialog(&window), m_Host(host), m_HostWindow(window) {
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Relaistafel"));
    // Not modal, so the main dialog stays usable while the panel is open.
    setModal(false);
    // A relay that is on looks it.
    setStyleSheet(QStringLiteral("QToolButton:checked { background-color: #3c9a48; color: white; }"));

    m_pSummary = new QLabel(this);
    m_pSummary->setWordWrap(true);

    m_pRowsHost = new QWidget;
    m_pGrid = new QGridLayout(m_pRowsHost);
    m_pGrid->setHorizontalSpacing(4);
    m_pScroll = new QScrollArea(this);
    // The rows host is resized with the scroll area, so the grid can use its whole width.
    m_pScroll->setWidgetResizable(true);
    m_pScroll->setWidget(m_pRowsHost);

    m_pRefresh = new QPushButton(QStringLiteral("&Aktualisieren"), this);
    m_pRefresh->setToolTip(QStringLiteral("Liest die Relais jeder Karte mit GET_PORT (F5)"));
    // Without auto-default, pressing Enter in the panel does not start a refresh.
    m_pRefresh->setAutoDefault(false);
    connect(m_pRefresh, &QPushButton::clicked, this, [this] { OnRefresh(); });
    auto* refreshKey = new QAction(this);
    refreshKey->setShortcut(QKeySequence(Qt::Key_F5));
    connect(refreshKey, &QAction::triggered, this, [this] {
        if (!m_bBusy) OnRefresh();
    });
    // The action is added to the panel itself, so F5 works while the panel has focus.
    addAction(refreshKey);
    auto* close = new QPushButton(QStringLiteral("Schließen"), this);
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, [this] { hide(); });

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_pRefresh);
    buttons->addStretch(1);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pSummary);
    layout->addWidget(m_pScroll, 1);
    layout->addLayout(buttons);

    // Before SETUP the host reports 0, and the panel starts with no rows.
    BuildRows(m_Host.HighestAddress());
}

// Rebuilds the grid for addresses 1 to cards and drops every known state. The old widgets are
// deleted one by one because m_pRowsHost lives on. Grid columns: 0 name, 1 to 8 relays, 9 all on,
// 10 all off, 11 status.
void CRelayPanel::BuildRows(int cards) {
    for (CardRow& row : m_Rows) {
        delete row.name;
        for (QToolButton* b : row.relays) delete b;
        delete row.allOn;
        delete row.allOff;
        delete row.statusLabel;
    }
    m_Rows.clear();
    m_Rows.resize(static_cast<std::size_t>(cards));

    if (cards == 0) {
        m_pSummary->setText(QStringLiteral("Keine Karte hat auf SETUP geantwortet."));
    } else {
        m_pSummary->setText(QStringLiteral("%1 %2 (SETUP). Ein Klick schaltet ein Relais; angezeigt wird der "
                                           "Zustand, mit dem die Karte antwortet.")
                                .arg(cards)
                                .arg(cards == 1 ? QStringLiteral("Karte") : QStringLiteral("Karten")));
    }
    for (int i = 0; i < cards; ++i) {
        CardRow& row = m_Rows[static_cast<std::size_t>(i)];
        const int card = i + 1;
        row.address = card;
        row.name = new QLabel(QStringLiteral("Karte %1").arg(card), m_pRowsHost);
        m_pGrid->addWidget(row.name, i, 0);
        for (int relay = 1; relay <= 8; ++relay) {
            auto* b = new QToolButton(m_pRowsHost);
            // Each button shows a configured name, if there is one, cut to about 16 average
            // characters.
            const QString name = RelayName(card, relay);
            // A long name would stretch its whole column: the button shows its
            // beginning, the tooltip all of it.
            b->setText(name.isEmpty() ? QString::number(relay)
                                      : QStringLiteral("%1 %2").arg(
                                            QString::number(relay),
                                            b->fontMetrics().elidedText(name, Qt::ElideRight,
                                                                        b->fontMetrics().averageCharWidth() * 16)));
            b->setCheckable(true);
            // Each button gets a name built from card and relay, for example "relay-2-5".
            b->setObjectName(QStringLiteral("relay-%1-%2").arg(card).arg(relay));
            // A button showing only its number stays at least about as wide as it is high.
            b->setMinimumWidth(b->sizeHint().height() + 4);
            // Card and relay are captured by value when the row is built, so the rows must be
            // rebuilt whenever the card count changes.
            connect(b, &QToolButton::clicked, this, [this, card, relay] { OnRelayClicked(card, relay); });
            row.relays[static_cast<std::size_t>(relay - 1)] = b;
            m_pGrid->addWidget(b, i, relay);
        }
        row.allOn = new QPushButton(QStringLiteral("alle an"), m_pRowsHost);
        row.allOff = new QPushButton(QStringLiteral("alle aus"), m_pRowsHost);
        row.allOn->setAutoDefault(false);
        row.allOff->setAutoDefault(false);
        connect(row.allOn, &QPushButton::clicked, this, [this, card] { OnAllOn(card); });
        connect(row.allOff, &QPushButton::clicked, this, [this, card] { OnAllOff(card); });
        m_pGrid->addWidget(row.allOn, i, 9);
        m_pGrid->addWidget(row.allOff, i, 10);
        row.statusLabel = new QLabel(m_pRowsHost);
        row.statusLabel->setMinimumWidth(QFontMetrics(font()).horizontalAdvance(QStringLiteral("x")) * 36);
        m_pGrid->addWidget(row.statusLabel, i, 11);
        ShowRow(row, QStringLiteral("noch nicht gelesen"));
    }
    // Extra space goes to the right of the status column and below the last row, which keeps the
    // buttons packed at the top left.
    m_pGrid->setColumnStretch(11, 1);
    m_pGrid->setRowStretch(cards, 1);
    m_pRefresh->setEnabled(cards > 0 && !m_bBusy);
    FitToRows();
}

void CRelayPanel::FitToRows() {
    // The rows whole in width; in height up to eight of them, the rest
    // behind the scroll bar.
    const QSize rows = m_pRowsHost->sizeHint();
    const int frame = 2 * m_pScroll->frameWidth();
    const int bar = m_pScroll->verticalScrollBar()->sizeHint().width();
    m_pScroll->setMinimumWidth(rows.width() + frame + bar);
    // Up to eight rows are shown at full height. With more cards the height is scaled, assuming
    // equal rows: 12 cards with a 360-pixel grid give 360 * 8 / 12 = 240. The scroll bar's width
    // is always reserved, so the rows are not clipped when it appears.
    const int shown = Cards() > 8 ? rows.height() * 8 / Cards() : rows.height();
    m_pScroll->setMinimumHeight(shown + frame);
    resize(sizeHint());
}

// Cards are numbered from 1. An address outside 1 to Cards() gives null, so the accessors below
// return null, nullopt or Unread for it.
CRelayPanel::CardRow* CRelayPanel::Row(int card) {
    if (card < 1 || card > Cards()) return nullptr;
    return &m_Rows[static_cast<std::size_t>(card - 1)];
}

// The const overload only reads through the non-const one.
const CRelayPanel::CardRow* CRelayPanel::Row(int card) const { return const_cast<CRelayPanel*>(this)->Row(card); }

std::optional<BYTE> CRelayPanel::State(int card) const {
    const CardRow* row = Row(card);
    return row ? row->state : std::nullopt;
}

CRelayPanel::CardStatus CRelayPanel::Status(int card) const {
    const CardRow* row = Row(card);
    return row ? row->status : CardStatus::Unread;
}

QAbstractButton* CRelayPanel::RelayButton(int card, int relay) const {
    const CardRow* row = Row(card);
    if (!row || relay < 1 || relay > 8) return nullptr;
    return row->relays[static_cast<std::size_t>(relay - 1)];
}

QPushButton* CRelayPanel::AllOnButton(int card) const {
    const CardRow* row = Row(card);
    return row ? row->allOn : nullptr;
}

QPushButton* CRelayPanel::AllOffButton(int card) const {
    const CardRow* row = Row(card);
    return row ? row->allOff : nullptr;
}

QLabel* CRelayPanel::StatusLabel(int card) const {
    const CardRow* row = Row(card);
    return row ? row->statusLabel : nullptr;
}

void CRelayPanel::OnRefresh() {
    if (m_bBusy) return;
    const int cards = m_Host.HighestAddress();
    // A changed card count rebuilds the rows first, so earlier states are dropped before the cards
    // are read again.
    if (cards != Cards()) BuildRows(cards);
    if (cards == 0) return;
    SetBusy(true);
    // One GET_PORT exchange per card, in address order, all inside a single busy period.
    for (CardRow& row : m_Rows) {
        // The panel or the dialog may have been closed meanwhile.
        if (!isVisible() || !m_HostWindow.isVisible()) break;
        // GetStatusByte's byte cannot tell an answer from no answer (it is
        // then whatever an earlier exchange left); the answer in the log can.
        Exchange(row, GET_PORT, [card = row.address](CRelayCard& c) { c.GetStatusByte(static_cast<BYTE>(card)); });
    }
    EndBusy();
}

void CRelayPanel::OnRelayClicked(int card, int relay) {
    const CardRow* row = Row(card);
    if (!row || relay < 1 || relay > 8) return;
    // The relay's bit: relay 3 gives 0x04. An unknown state counts as off, so a click on an unread
    // card sends SET_SINGLE.
    const BYTE bit = static_cast<BYTE>(1u << (relay - 1));
    const bool on = row->state && (*row->state & bit);
    const auto r = static_cast<BYTE>(relay);
    if (on)
        Run(card, DEL_SINGLE, [card, r](CRelayCard& c) { c.RelayOff(static_cast<BYTE>(card), r); });
    else
        Run(card, SET_SINGLE, [card, r](CRelayCard& c) { c.RelayOn(static_cast<BYTE>(card), r); });
}

void CRelayPanel::OnAllOn(int card) {
    // Both "alle an" and "alle aus" pass SET_PORT, so ShowAnswer looks for the answer code that
    // belongs to SET_PORT.
    Run(card, SET_PORT, [card](CRelayCard& c) { c.RelayCardOn(static_cast<BYTE>(card)); });
}

void CRelayPanel::OnAllOff(int card) {
    Run(card, SET_PORT, [card](CRelayCard& c) { c.RelayCardOff(static_cast<BYTE>(card)); });
}

void CRelayPanel::Run(int card, RelayCommand command, const std::function<void(CRelayCard&)>& operation) {
    CardRow* row = Row(card);
    // Clicks that arrive while busy, or for an address with no row, do nothing.
    if (m_bBusy || !row) return;
    SetBusy(true);
    Exchange(*row, command, operation);
    EndBusy();
}

void CRelayPanel::Exchange(CardRow& row, RelayCommand command, const std::function<void(CRelayCard&)>& operation) {
    const int highest = m_Host.HighestAddress();
    // The address is checked against the host's current highest address, not against the rows. The
    // rows are not rebuilt here; the row is only marked.
    if (row.address > highest) {
        // The driver would refuse the address; nothing is sent.
        row.state.reset();
        row.status = CardStatus::NotOnChain;
        ShowRow(row, QStringLiteral("nicht mehr in der Kette (höchste Adresse %1)").arg(highest));
        return;
    }
    // The exchange holds the thread: show the disabled buttons first.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // The panel switches relays, it does not study the line: its exchanges
    // end when the answers are in. Whatever a faulty chain sends after them
    // is dropped, with the driver's report, before the next exchange.
    ShowAnswer(row, command, m_Host.RunCardOperation(operation, CRelayCard::ExchangeEnd::AnswersIn));
}

void CRelayPanel::ShowAnswer(CardRow& row, RelayCommand command, const ExchangeRecord& exchange) {
    // The expected answer code is 255 minus the command: a command of 10 would look for 245.
    const BYTE answerCode = static_cast<BYTE>(255 - command);
    // The first frame is never searched, and a refused last frame is left out. For example, 3
    // frames with the last one refused give accepted = 2, so only frame 1 is checked. The first
    // frame with the right code and this card's address wins.
    const std::size_t accepted = exchange.frames.size() - (exchange.lastRefused ? 1 : 0);
    std::optional<BYTE> answer;
    for (std::size_t i = 1; i < accepted && !answer; ++i) {
        const RelayFrame& f = exchange.frames[i];
        if (f.Command == answerCode && f.Address == row.address) answer = f.Data;
    }
    const QStringList failures = exchange.Failures();
    QString text;
    // The order of the cases decides the status. A write or check failure beats everything else, a
    // found answer beats a later refusal, and a refusal beats other failures. With no answer, no
    // refusal and no failure, an exchange with no answers at all is NoAnswer; answers from other
    // cards only make it Unexpected.
    if (!exchange.written || exchange.refusedByChecks) {
        row.status = CardStatus::Failed;
        text = QStringLiteral("Fehler: ") + failures.join(QStringLiteral("; "));
    } else if (answer) {
        row.status = CardStatus::Known;
        text = StateText(*answer);
        if (exchange.lastRefused) text += QStringLiteral("; danach eine Antwort abgewiesen");
    } else if (exchange.lastRefused) {
        row.status = CardStatus::Refused;
        text = QStringLiteral("Antwort abgewiesen: ") + RefusalReason(exchange.frames.front(), exchange.frames.back());
    } else if (!failures.isEmpty()) {
        row.status = CardStatus::Failed;
        text = QStringLiteral("Fehler: ") + failures.join(QStringLiteral("; "));
    } else if (!exchange.Answered()) {
        row.status = CardStatus::NoAnswer;
        text = QStringLiteral("keine Antwort");
    } else {
        row.status = CardStatus::Unexpected;
        text = QStringLiteral("keine Antwort von Karte %1").arg(row.address);
    }
    // Without the card's answer its relays are not known, whatever they
    // were before.
    row.state = answer;
    ShowRow(row, text);
}

void CRelayPanel::ShowRow(const CardRow& row, const QString& text) {
    for (int relay = 1; relay <= 8; ++relay) {
        QToolButton* b = row.relays[static_cast<std::size_t>(relay - 1)];
        // Each button's checked state is set from the card's answer. This also undoes the toggle
        // that a click on a checkable button makes by itself.
        const bool on = row.state && (*row.state & (1u << (relay - 1)));
        b->setChecked(on);
        const QString name = RelayName(row.address, relay);
        // In one pass: a name is any text, "%1" too.
        b->setToolTip(QStringLiteral("Relais %1 von Karte %2%3: %4")
                          .arg(QString::number(relay), QString::number(row.address),
                               name.isEmpty() ? QString() : QStringLiteral(" (") + name + QLatin1Char(')'),
                               !row.state ? QStringLiteral("Zustand unbekannt")
                                          : (on ? QStringLiteral("an") : QStringLiteral("aus"))));
    }
    // Unread and Known are shown in the normal colour; every other status is shown in dark red.
    const bool trouble = row.status != CardStatus::Known && row.status != CardStatus::Unread;
    row.statusLabel->setText(text);
    row.statusLabel->setStyleSheet(trouble ? QStringLiteral("color: #8b0000;") : QString());
}

QString CRelayPanel::RelayName(int card, int relay) const {
    const morvane::config::Chain* chain = m_Host.ConfiguredChain();
    // The name is empty when no chain is configured or the chain names no such relay. Card and
    // relay fit in uint8 because addresses stop at 255 and relays at 8.
    if (!chain) return {};
    const morvane::config::NamedRelay* named =
        chain->NameOf({static_cast<std::uint8_t>(card), static_cast<std::uint8_t>(relay)});
    return named ? QString::fromStdString(named->name) : QString();
}

void CRelayPanel::SetBusy(bool busy) {
    m_bBusy = busy;
    // Refresh also needs at least one row, so an empty panel keeps it disabled after busy ends.
    m_pRefresh->setEnabled(!busy && Cards() > 0);
    for (CardRow& row : m_Rows) {
        for (QToolButton* b : row.relays) b->setEnabled(!busy);
        row.allOn->setEnabled(!busy);
        row.allOff->setEnabled(!busy);
    }
}

void CRelayPanel::EndBusy() {
    // Clicks that came while an exchange held the thread are delivered now,
    // to disabled buttons, and go nowhere: nothing is queued behind an
    // exchange.
    QCoreApplication::processEvents();
    SetBusy(false);
}
