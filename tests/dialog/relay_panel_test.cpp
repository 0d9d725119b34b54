// The relay panel "Relaistafel" on a simulated chain: what it reads when it
// opens, what a click sends and shows, how a missing or refused answer looks,
// that every exchange reaches the frame list and the history, and that the
// buttons take no clicks while an exchange holds the line.

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QtTest>
#include <thread>

#include "DialogFixture.h"
#include "FrameHistory.h"
#include "HistoryWnd.h"
#include "MorvaneDlg.h"
#include "RelayPanel.h"

using dlgtest::Bytes;
using dlgtest::Control;
using dlgtest::SendButton;
using morvane::sim::Fault;
using morvane::sim::FaultKind;
using Status = CRelayPanel::CardStatus;

namespace {

// The panel's exchanges end as soon as an answer is read, which can be
// before the chain has logged sending it: a test clears or reads the
// chain's log only once the chain has caught up.
constexpr std::chrono::milliseconds kCaughtUp{2000};

// The relays as the panel's buttons show them, relay 1 as bit 0.
int ShownRelays(const CRelayPanel& panel, int card) {
    int bits = 0;
    for (int relay = 1; relay <= 8; ++relay)
        if (panel.RelayButton(card, relay)->isChecked()) bits |= 1 << (relay - 1);
    return bits;
}

int ChainRelays(const morvane::sim::CardChain& chain, int card) {
    return chain.Cards()[static_cast<std::size_t>(card - 1)].relays;
}

// A dialog on a chain of three cards, with its panel open.
struct PanelBench : dlgtest::Bench {
    CRelayPanel* panel = nullptr;

    bool Open() {
        if (!OpenOnChain(3)) return false;
        dlg->OnRelayPanel();
        panel = dlg->RelayPanelWindow();
        return panel && QTest::qWaitForWindowExposed(panel);
    }
};

}  // namespace

class RelayPanelTest : public QObject {
    Q_OBJECT

private slots:
    // Opened with Ctrl+R, the panel has a row for each card of the chain and
    // reads each card's relays with GET_PORT; every exchange is in the
    // history, the last one in the frame list.
    void opensWithTheCardsStates() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        // Card 2 switched behind the dialog's back.
        QVERIFY(b.dlg->RelayCard().SetRelays(2, 0x81));
        QVERIFY(b.chain->WaitIdle(kCaughtUp));
        b.chain->ClearLog();
        const qint64 before = b.dlg->History().Exchanges();

        QTest::keyClick(Control<QComboBox>(*b.dlg, IDC_ADDRESS), Qt::Key_R, Qt::ControlModifier);
        CRelayPanel* panel = b.dlg->RelayPanelWindow();
        QVERIFY(panel && panel->isVisible());
        QCOMPARE(panel->windowTitle(), QString("Relaistafel"));
        QCOMPARE(panel->Cards(), 3);
        QCOMPARE(dlgtest::Frames(*b.chain, true),
                 (std::vector<Bytes>{FrameBytes(2, 1, 0), FrameBytes(2, 2, 0), FrameBytes(2, 3, 0)}));
        QCOMPARE(panel->State(1), std::optional<BYTE>(0));
        QCOMPARE(panel->State(2), std::optional<BYTE>(0x81));
        QCOMPARE(panel->State(3), std::optional<BYTE>(0));
        for (int card = 1; card <= 3; ++card) QCOMPARE(ShownRelays(*panel, card), ChainRelays(*b.chain, card));
        QCOMPARE(panel->StatusLabel(2)->text(), QString("81 (an: 1, 8)"));
        QCOMPARE(b.dlg->History().Exchanges(), before + 3);
        QCOMPARE(dlgtest::FrameRows(*b.dlg),
                 (QStringList{dlgtest::Row(FrameBytes(2, 3, 0)), dlgtest::Row(FrameBytes(253, 3, 0))}));
        QCOMPARE(b.reports.Locations(), QStringList{});

        // Raised again while open, it reads nothing; opened anew, it does.
        QVERIFY(b.chain->WaitIdle(kCaughtUp));
        b.chain->ClearLog();
        b.dlg->OnRelayPanel();
        QVERIFY(!b.chain->WaitForLog(1, std::chrono::milliseconds(200)));
        panel->hide();
        b.dlg->OnRelayPanel();
        QCOMPARE(dlgtest::Frames(*b.chain, true).size(), std::size_t(3));

        // F5 reads again; Ctrl+H opens the history from the panel too.
        QVERIFY(QTest::qWaitForWindowActive(panel));
        QVERIFY(b.chain->WaitIdle(kCaughtUp));
        b.chain->ClearLog();
        QTest::keyClick(panel->RelayButton(1, 1), Qt::Key_F5);
        QCOMPARE(dlgtest::Frames(*b.chain, true).size(), std::size_t(3));
        QTest::keyClick(panel->RelayButton(1, 1), Qt::Key_H, Qt::ControlModifier);
        QVERIFY(b.dlg->HistoryWindow() && b.dlg->HistoryWindow()->isVisible());
    }

    // A click switches one relay with the card operation, "alle an" and
    // "alle aus" the whole card; each shows the state the card answers with,
    // and the exchange is in the frame list and the history.
    void clicksSwitchRelays_data() {
        QTest::addColumn<QString>("action");  // "relay N", "on", "off"
        QTest::addColumn<int>("card");
        QTest::addColumn<int>("command");  // of the frame sent; its data byte:
        QTest::addColumn<int>("data");
        QTest::addColumn<int>("state");
        QTest::newRow("relay 3 on") << "relay 3" << 2 << 6 << 0x04 << 0x04;
        QTest::newRow("relay 3 off") << "relay 3" << 2 << 7 << 0x04 << 0x00;
        QTest::newRow("relay 8 on") << "relay 8" << 3 << 6 << 0x80 << 0x80;
        QTest::newRow("alle an") << "on" << 1 << 3 << 0xFF << 0xFF;
        QTest::newRow("relay 1 off after alle an") << "relay 1" << 1 << 7 << 0x01 << 0xFE;
        QTest::newRow("alle aus") << "off" << 1 << 3 << 0x00 << 0x00;
    }
    void clicksSwitchRelays() {
        QFETCH(QString, action);
        QFETCH(int, card);
        QFETCH(int, command);
        QFETCH(int, data);
        QFETCH(int, state);
        const Bytes sent = FrameBytes(std::uint8_t(command), std::uint8_t(card), std::uint8_t(data));
        // One dialog for the whole table, so that each row starts where the
        // one before left the chain.
        if (!m_bench) {
            m_bench = std::make_unique<PanelBench>();
            QVERIFY(m_bench->Open());
        }
        PanelBench& bench = *m_bench;
        CRelayPanel& panel = *bench.panel;
        QVERIFY(bench.chain->WaitIdle(kCaughtUp));
        bench.chain->ClearLog();
        const int historyRows = bench.dlg->History().rowCount();

        QAbstractButton* button = action == "on"    ? panel.AllOnButton(card)
                                  : action == "off" ? panel.AllOffButton(card)
                                                    : panel.RelayButton(card, action.mid(6).toInt());
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(bench.chain->WaitForLog(2, kCaughtUp));

        QCOMPARE(dlgtest::Frames(*bench.chain, true), std::vector<Bytes>{sent});
        QCOMPARE(ChainRelays(*bench.chain, card), state);
        QCOMPARE(panel.Status(card), Status::Known);
        QCOMPARE(panel.State(card), std::optional<BYTE>(state));
        QCOMPARE(ShownRelays(panel, card), state);
        const Bytes answer = dlgtest::Frames(*bench.chain, false).at(0);
        QCOMPARE(dlgtest::FrameRows(*bench.dlg), (QStringList{dlgtest::Row(sent), dlgtest::Row(answer)}));
        const CFrameHistory& h = bench.dlg->History();
        QCOMPARE(h.rowCount(), historyRows + 2);
        QCOMPARE(h.RowAt(historyRows).frame, (RelayFrame{sent[0], sent[1], sent[2], sent[3]}));
        QCOMPARE(bench.reports.Locations(), QStringList{});
        QVERIFY(!panel.Busy());
        QVERIFY(button->isEnabled());
    }

    // The state shown is the card's answer, not a guess from the click: a
    // card switched behind the panel's back shows all its relays after the
    // next click.
    void stateComesFromTheAnswer() {
        PanelBench b;
        QVERIFY(b.Open());
        QCOMPARE(b.panel->State(3), std::optional<BYTE>(0));
        QVERIFY(b.dlg->RelayCard().SetRelays(3, 0xF0));
        QTest::mouseClick(b.panel->RelayButton(3, 1), Qt::LeftButton);
        QCOMPARE(b.panel->State(3), std::optional<BYTE>(0xF1));
        QCOMPARE(ShownRelays(*b.panel, 3), 0xF1);
    }

    // A card that does not answer, or whose answer is refused, is shown as
    // such, and its relays as unknown, even where GetStatusByte hands back
    // the byte of an earlier answer.
    void missingOrRefusedAnswers_data() {
        QTest::addColumn<QString>("action");  // "relay", "refresh"
        QTest::addColumn<int>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("reports");
        QTest::newRow("click, no answer")
            << "relay" << int(FaultKind::NoAnswer) << int(Status::NoAnswer) << "keine Antwort" << QStringList{};
        QTest::newRow("click, bad checksum") << "relay" << int(FaultKind::BadChecksum) << int(Status::Refused)
                                             << QString::fromUtf8("Antwort abgewiesen: Pr\u00fcfsumme falsch")
                                             << QStringList{"CRelayCard::CheckResponse : Checksumerror"};
        QTest::newRow("refresh, no answer")
            << "refresh" << int(FaultKind::NoAnswer) << int(Status::NoAnswer) << "keine Antwort" << QStringList{};
        QTest::newRow("refresh, bad checksum") << "refresh" << int(FaultKind::BadChecksum) << int(Status::Refused)
                                               << QString::fromUtf8("Antwort abgewiesen: Pr\u00fcfsumme falsch")
                                               << QStringList{"CRelayCard::CheckResponse : Checksumerror"};
        QTest::newRow("click, cut answer")
            << "relay" << int(FaultKind::Truncate) << int(Status::Failed)
            << "Fehler: CRelayCard::ReadResponse : ReadFile : read more or less as 4 bytes"
            << QStringList{"CRelayCard::ReadResponse : ReadFile : read more or less as 4 bytes"};
    }
    void missingOrRefusedAnswers() {
        QFETCH(QString, action);
        QFETCH(int, fault);
        QFETCH(int, status);
        QFETCH(QString, text);
        QFETCH(QStringList, reports);
        PanelBench b;
        QVERIFY(b.Open());
        // Cards 1 and 2 are known, all on: GetStatusByte for a card that
        // does not answer hands back the 0xFF of the answer before.
        QTest::mouseClick(b.panel->AllOnButton(1), Qt::LeftButton);
        QTest::mouseClick(b.panel->AllOnButton(2), Qt::LeftButton);
        QCOMPARE(b.panel->State(2), std::optional<BYTE>(0xFF));
        b.reports.reports.clear();
        const int rows = b.dlg->History().rowCount();

        // Only card 2's exchange meets the fault: the refresh reads card 1
        // first.
        QVERIFY(b.chain->SetFaults(
            {Fault{.kind = FaultKind(fault), .frame = 1, .exchanges = 1, .skip = action == "refresh" ? 1 : 0}}));
        if (action == "relay")
            QTest::mouseClick(b.panel->RelayButton(2, 4), Qt::LeftButton);
        else
            QTest::mouseClick(b.panel->RefreshButton(), Qt::LeftButton);
        QCOMPARE(b.reports.Locations(), reports);
        QCOMPARE(int(b.panel->Status(2)), status);
        QCOMPARE(b.panel->State(2), std::optional<BYTE>());
        QCOMPARE(ShownRelays(*b.panel, 2), 0);
        QCOMPARE(b.panel->StatusLabel(2)->text(), text);
        QVERIFY(b.panel->RelayButton(2, 1)->toolTip().endsWith("Zustand unbekannt"));
        if (action == "refresh") {
            QCOMPARE(b.panel->State(1), std::optional<BYTE>(0xFF));
            QCOMPARE(b.panel->Status(3), Status::Known);
        }
        // The exchange is in the history, a refused answer marked there.
        const CFrameHistory& h = b.dlg->History();
        QVERIFY(h.rowCount() > rows);
        if (status == int(Status::Refused)) {
            bool marked = false;
            for (int r = rows; r < h.rowCount(); ++r) marked |= h.RowAt(r).verdict == CFrameHistory::Verdict::Refused;
            QVERIFY(marked);
        }

        // The next answer makes it known again.
        b.reports.reports.clear();
        QTest::mouseClick(b.panel->RefreshButton(), Qt::LeftButton);
        QCOMPARE(b.panel->Status(2), Status::Known);
        QCOMPARE(int(*b.panel->State(2)), ChainRelays(*b.chain, 2));
        QCOMPARE(b.reports.Locations(), QStringList{});
    }

    // While an exchange runs, the panel's buttons are disabled; seen from
    // inside the exchange, where the driver's report comes.
    void buttonsDisabledDuringAnExchange() {
        PanelBench b;
        QVERIFY(b.Open());
        QVERIFY(b.chain->SetFaults({Fault{.kind = FaultKind::BadChecksum, .frame = 1, .exchanges = 1}}));
        QStringList enabledInside;
        int reportsSeen = 0;
        const morvane::MessageBoxHook previous = morvane::SetMessageBoxHook([&](const char*, const char*) {
            ++reportsSeen;
            for (QAbstractButton* w : std::initializer_list<QAbstractButton*>{
                     b.panel->RelayButton(1, 1), b.panel->RelayButton(3, 8), b.panel->AllOnButton(2),
                     b.panel->AllOffButton(3), b.panel->RefreshButton()})
                if (w->isEnabled()) enabledInside << w->text();
            return 1;
        });
        QTest::mouseClick(b.panel->RelayButton(1, 2), Qt::LeftButton);
        morvane::SetMessageBoxHook(previous);
        QCOMPARE(reportsSeen, 1);
        QCOMPARE(enabledInside, QStringList{});
        QVERIFY(b.panel->RelayButton(1, 1)->isEnabled());
        QVERIFY(b.panel->RefreshButton()->isEnabled());
    }

    // Clicks that arrive while an exchange holds the thread are not run
    // afterwards: the buttons were disabled when they came.
    void clicksDuringAnExchangeAreNotQueued() {
        PanelBench b;
        QVERIFY(b.Open());
        QVERIFY(b.chain->WaitIdle(kCaughtUp));
        b.chain->ClearLog();
        QAbstractButton* other = b.panel->RelayButton(2, 5);
        const QPointF at = other->rect().center();
        const QPointF global = other->mapToGlobal(at);
        // The card answers 400 ms late; the clicks come in the middle of the
        // exchange, as an operator's would.
        QVERIFY(b.chain->SetFaults({Fault{.kind = FaultKind::Late, .frame = 1, .ms = 400, .exchanges = 1}}));
        std::thread clicker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            for (int i = 0; i < 3; ++i) {
                for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
                    QCoreApplication::postEvent(
                        other, new QMouseEvent(type, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
                }
            }
        });
        QTest::mouseClick(b.panel->RelayButton(1, 1), Qt::LeftButton);
        clicker.join();
        QTest::qWait(100);
        QCOMPARE(dlgtest::Frames(*b.chain, true), std::vector<Bytes>{FrameBytes(6, 1, 0x01)});
        QCOMPARE(b.panel->State(2), std::optional<BYTE>(0));

        // A click after the exchange is taken.
        QTest::mouseClick(other, Qt::LeftButton);
        QCOMPARE(dlgtest::Frames(*b.chain, true), (std::vector<Bytes>{FrameBytes(6, 1, 0x01), FrameBytes(6, 2, 0x10)}));
    }

    // The panel keeps the composer's frame: "Sende Rahmen" still sends what
    // the composer shows.
    void composerKeepsItsFrame() {
        PanelBench b;
        QVERIFY(b.Open());
        dlgtest::Compose(*b.dlg, 8, 1);
        QTest::mouseClick(Control<QCheckBox>(*b.dlg, IDC_BIT8), Qt::LeftButton);
        const QString checksum = Control<QLineEdit>(*b.dlg, IDC_CHECKSUM)->text();
        QTest::mouseClick(b.panel->RelayButton(3, 2), Qt::LeftButton);
        QTest::mouseClick(b.panel->AllOnButton(2), Qt::LeftButton);
        QVERIFY(b.chain->WaitIdle(kCaughtUp));
        b.chain->ClearLog();
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(dlgtest::Frames(*b.chain, true), std::vector<Bytes>{FrameBytes(8, 1, 0x80)});
        QCOMPARE(Control<QLineEdit>(*b.dlg, IDC_CHECKSUM)->text(), checksum);
        QCOMPARE(b.reports.Locations(), QStringList{});
    }

    // After a SETUP that found fewer cards, a card beyond the chain is said
    // to be gone and nothing is sent for it; the next refresh has a row for
    // each card there is.
    void cardsBeyondAShorterChain() {
        PanelBench b;
        QVERIFY(b.Open());
        // The third card's answer and the SETUP passed back are lost.
        QVERIFY(b.chain->SetFaults(dlgtest::LostAnswers({4})));
        dlgtest::Compose(*b.dlg, 1, 1);
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(int(b.dlg->RelayCard().GetMaxAddress()), 2);
        QVERIFY(b.chain->WaitIdle(kCaughtUp));
        b.chain->ClearLog();
        QTest::mouseClick(b.panel->RelayButton(3, 1), Qt::LeftButton);
        QVERIFY(!b.chain->WaitForLog(1, std::chrono::milliseconds(200)));
        QCOMPARE(b.panel->Status(3), Status::NotOnChain);
        QCOMPARE(b.panel->StatusLabel(3)->text(),
                 QString::fromUtf8("nicht mehr in der Kette (h\u00f6chste Adresse 2)"));
        QVERIFY(!b.panel->RelayButton(3, 1)->isChecked());
        QCOMPARE(b.reports.Locations(), QStringList{});

        QTest::mouseClick(b.panel->RefreshButton(), Qt::LeftButton);
        QCOMPARE(b.panel->Cards(), 2);
        QCOMPARE(dlgtest::Frames(*b.chain, true), (std::vector<Bytes>{FrameBytes(2, 1, 0), FrameBytes(2, 2, 0)}));
    }

    // The panel's exchanges end when the card's answer is in; the
    // composer's still wait for the quiet line. Measured from the answer the
    // chain sent to the end of the operator's action.
    void panelEndsAtTheAnswerComposerAtTheQuietLine_data() {
        QTest::addColumn<bool>("panel");
        QTest::addColumn<int>("atLeastMs");
        QTest::addColumn<int>("underMs");
        QTest::newRow("panel click") << true << 0 << 300;
        QTest::newRow("composer send") << false << 450 << 2000;
    }
    void panelEndsAtTheAnswerComposerAtTheQuietLine() {
        QFETCH(bool, panel);
        QFETCH(int, atLeastMs);
        QFETCH(int, underMs);
        PanelBench b;
        QVERIFY(b.Open());
        dlgtest::Compose(*b.dlg, 6, 2);  // SET_SINGLE
        QTest::mouseClick(Control<QCheckBox>(*b.dlg, IDC_BIT8 + 7), Qt::LeftButton);
        QVERIFY(b.chain->WaitIdle(kCaughtUp));
        b.chain->ClearLog();
        QTest::mouseClick(panel ? b.panel->RelayButton(2, 1) : SendButton(*b.dlg), Qt::LeftButton);
        const auto ended = std::chrono::steady_clock::now();
        QVERIFY(b.chain->WaitForLog(2, kCaughtUp));
        const auto log = b.chain->Log();
        QCOMPARE(log.size(), std::size_t(2));
        QCOMPARE(log[1].bytes, FrameBytes(249, 2, 0x01));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended - log[1].time).count();
        qInfo("%s ended %lld ms after the answer", panel ? "click" : "send", static_cast<long long>(ms));
        QVERIFY2(ms >= atLeastMs && ms < underMs, qPrintable(QString::number(ms) + " ms"));
        QCOMPARE(b.reports.Locations(), QStringList{});
    }

    // A frame the chain sends after the answer that ended a click is not
    // taken for an answer to the next exchange, whichever window sends it:
    // it is dropped with the driver's report, and the next exchange lists
    // only its own frames.
    void lateFramesAreDroppedBeforeTheNextExchange_data() {
        QTest::addColumn<bool>("nextByPanel");
        QTest::newRow("next: a click") << true;
        QTest::newRow("next: the composer") << false;
    }
    void lateFramesAreDroppedBeforeTheNextExchange() {
        QFETCH(bool, nextByPanel);
        PanelBench b;
        QVERIFY(b.Open());
        dlgtest::Compose(*b.dlg, 2, 3);  // GET_PORT of card 3
        // The answer, and 100 ms after it a copy of it.
        QVERIFY(
            b.chain->SetFaults({Fault{.kind = FaultKind::Extra, .frame = 1, .count = 1, .ms = 100, .exchanges = 1}}));
        QVERIFY(b.chain->WaitIdle(kCaughtUp));
        b.chain->ClearLog();
        const int historyRows = b.dlg->History().rowCount();
        QTest::mouseClick(b.panel->RelayButton(2, 3), Qt::LeftButton);
        QCOMPARE(b.panel->State(2), std::optional<BYTE>(0x04));
        QCOMPARE(b.reports.Locations(), QStringList{});
        // The click's exchange is in the history with the answer that came
        // in it.
        const Bytes answer = FrameBytes(249, 2, 0x04);
        QCOMPARE(b.dlg->History().rowCount(), historyRows + 2);
        QCOMPARE(b.dlg->History().RowAt(historyRows + 1).frame,
                 (RelayFrame{answer[0], answer[1], answer[2], answer[3]}));
        QVERIFY(b.chain->WaitForLog(3, std::chrono::milliseconds(2000)));
        QCOMPARE(dlgtest::Frames(*b.chain, false), (std::vector<Bytes>{answer, answer}));

        QVERIFY(b.chain->WaitIdle(kCaughtUp));
        b.chain->ClearLog();
        Bytes sent;
        if (nextByPanel) {
            QTest::mouseClick(b.panel->RelayButton(3, 1), Qt::LeftButton);
            sent = FrameBytes(6, 3, 0x01);
        } else {
            QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
            sent = FrameBytes(2, 3, 0);
        }
        QCOMPARE(b.reports.Locations(), QStringList{"CRelayCard::WriteCommand : unread frames discarded"});
        QVERIFY(b.chain->WaitForLog(2, kCaughtUp));
        QCOMPARE(dlgtest::Frames(*b.chain, true), std::vector<Bytes>{sent});
        const Bytes reply = dlgtest::Frames(*b.chain, false).at(0);
        QCOMPARE(dlgtest::FrameRows(*b.dlg), (QStringList{dlgtest::Row(sent), dlgtest::Row(reply)}));

        // Once dropped, they are gone: the exchange after has no report.
        b.reports.reports.clear();
        QTest::mouseClick(nextByPanel ? b.panel->RelayButton(3, 2) : SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(b.reports.Locations(), QStringList{});
    }

    // Without a chain there is nothing to show and nothing to read.
    void noCardsNoRows() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOn(dlgtest::kMissingPort));
        b.reports.reports.clear();
        b.dlg->OnRelayPanel();
        CRelayPanel* panel = b.dlg->RelayPanelWindow();
        QVERIFY(panel && panel->isVisible());
        QCOMPARE(panel->Cards(), 0);
        QCOMPARE(panel->Summary()->text(), QString("Keine Karte hat auf SETUP geantwortet."));
        QVERIFY(!panel->RefreshButton()->isEnabled());
        QCOMPARE(b.reports.Locations(), QStringList{});
        QCOMPARE(b.dlg->History().rowCount(), 0);
    }

    void cleanupTestCase() { m_bench.reset(); }

private:
    std::unique_ptr<PanelBench> m_bench;
};

QTEST_MAIN(RelayPanelTest)
#include "relay_panel_test.moc"
