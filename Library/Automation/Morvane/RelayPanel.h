// CRelayPanel: the window "Relaistafel". One row for each card that SETUP
// found: its eight relays as toggle buttons, "alle an" and "alle aus". The
// states shown are those the cards answer with; a card that does not answer
// is shown as such. Every exchange goes through the main dialog, so that it
// appears in the frame list and the history as if it had been composed.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "Exchange.h"
#include "MorvaneConfig.h"

class QAbstractButton;
class QGridLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;

// What the panel needs of the window that runs the exchanges: the main
// dialog is one, but the panel knows it only by this.
class CRelayPanelHost {
public:
    virtual ~CRelayPanelHost() = default;
    // Runs card operations as one exchange, ended as `end` says when given.
    virtual ExchangeRecord RunCardOperation(const std::function<void(CRelayCard&)>& operation,
                                            std::optional<CRelayCard::ExchangeEnd> end) = 0;
    // The highest card address SETUP found; 0 before it or without a chain.
    virtual int HighestAddress() = 0;
    // The chain whose relay names the panel shows, or null.
    virtual const morvane::config::Chain* ConfiguredChain() const = 0;
};

class CRelayPanel : public QDialog {
    Q_OBJECT

public:
    // `window` is the panel's parent: the panel stops a refresh when it is
    // closed.
    CRelayPanel(CRelayPanelHost& host, QWidget& window);

    // Reads the relays of every card with GET_PORT, one card after the
    // other; the rows follow the highest card address as it stands now.
    void OnRefresh();
    // Switches relay `relay` (1 to 8) of card `card` over: on when it is
    // not known to be on, else off.
    void OnRelayClicked(int card, int relay);
    void OnAllOn(int card);
    void OnAllOff(int card);

    enum class CardStatus {
        Unread,      // not read yet
        Known,       // the card answered; its state is known
        NoAnswer,    // nothing came back
        Refused,     // an answer failed the driver's check
        Unexpected,  // answers came, none of them this card's
        Failed,      // the exchange failed (the driver has said why)
        NotOnChain,  // a later SETUP found fewer cards
    };

    int Cards() const { return static_cast<int>(m_Rows.size()); }
    std::optional<BYTE> State(int card) const;
    CardStatus Status(int card) const;
    QAbstractButton* RelayButton(int card, int relay) const;
    QPushButton* AllOnButton(int card) const;
    QPushButton* AllOffButton(int card) const;
    QPushButton* RefreshButton() const { return m_pRefresh; }
    QLabel* StatusLabel(int card) const;
    QLabel* Summary() const { return m_pSummary; }
    bool Busy() const { return m_bBusy; }

private:
    struct CardRow {
        int address = 0;
        QLabel* name = nullptr;
        std::array<QToolButton*, 8> relays{};  // index 0 is relay 1
        QPushButton* allOn = nullptr;
        QPushButton* allOff = nullptr;
        QLabel* statusLabel = nullptr;
        std::optional<BYTE> state;
        CardStatus status = CardStatus::Unread;
    };

    void BuildRows(int cards);
    void FitToRows();
    CardRow* Row(int card);
    const CardRow* Row(int card) const;
    // One card operation as one exchange, with the buttons disabled while it
    // runs; the card's row then shows the answer.
    void Run(int card, RelayCommand command, const std::function<void(CRelayCard&)>& operation);
    void Exchange(CardRow& row, RelayCommand command, const std::function<void(CRelayCard&)>& operation);
    void ShowAnswer(CardRow& row, RelayCommand command, const ExchangeRecord& exchange);
    void ShowRow(const CardRow& row, const QString& text);
    // The name the configuration file gives the relay, or an empty text.
    QString RelayName(int card, int relay) const;
    void SetBusy(bool busy);
    void EndBusy();

    CRelayPanelHost& m_Host;
    QWidget& m_HostWindow;
    std::vector<CardRow> m_Rows;
    QScrollArea* m_pScroll = nullptr;
    QWidget* m_pRowsHost = nullptr;
    QGridLayout* m_pGrid = nullptr;
    QLabel* m_pSummary = nullptr;
    QPushButton* m_pRefresh = nullptr;
    bool m_bBusy = false;
};
