// The frame composer as the operator uses it: lists chosen with the keys,
// boxes clicked, "Sende Rahmen" pressed; the bytes are checked where they
// arrive, on the simulated chain's side of the line.

#include <QCheckBox>
#include <QElapsedTimer>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include "DialogFixture.h"
#include "Exchange.h"
#include "MorvaneDlg.h"

using dlgtest::Control;
using dlgtest::SendButton;
using morvane::sim::Fault;
using morvane::sim::FaultKind;

namespace {

// Clicks the boxes whose state differs from `wanted` (box 1004 + k is
// checked when bit 0x80 >> k is set).
void SetBoxes(CMorvaneDlg& dlg, std::uint8_t wanted) {
    for (int k = 0; k < 8; ++k) {
        const bool on = wanted & (0x80 >> k);
        QCheckBox* box = Control<QCheckBox>(dlg, IDC_BIT8 + k);
        if (box->isChecked() != on) QTest::mouseClick(box, Qt::LeftButton);
    }
}

// Sends the composed frame with the button and checks both sides: the chain
// received exactly `sent`, and the frame list shows it followed by every
// frame that the chain sent back (none, where no card answers: a card whose
// option bit 1 is set keeps broadcasts to itself).
void SendAndCheck(CMorvaneDlg& dlg, morvane::sim::CardChain& chain, const Bytes& sent) {
    chain.ClearLog();
    QTest::mouseClick(SendButton(dlg), Qt::LeftButton);
    QCOMPARE(dlgtest::Frames(chain, true), std::vector<Bytes>{sent});
    QStringList rows{dlgtest::Row(sent)};
    for (const Bytes& f : dlgtest::Frames(chain, false)) rows << dlgtest::Row(f);
    QCOMPARE(dlgtest::FrameRows(dlg), rows);
}

// How the operator picks entry `index` of a list from its dropped list:
// with the mouse, or by moving to it and pressing Enter.
enum class Pick { Mouse, Keyboard };

void PickFromPopup(QComboBox* combo, int index, Pick how) {
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    QVERIFY(QTest::qWaitForWindowExposed(view->window()));
    const QModelIndex item = view->model()->index(index, 0);
    if (how == Pick::Mouse) {
        // The list ignores a release that comes right after it opened.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        view->scrollTo(item);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(item).center());
    } else {
        view->setCurrentIndex(item);
        QTest::keyClick(view, Qt::Key_Return);
    }
    QTRY_VERIFY(!view->window()->isVisible());
    QCOMPARE(combo->currentIndex(), index);
}

}  // namespace

Q_DECLARE_METATYPE(Pick)

class FrameComposerTest : public QObject {
    Q_OBJECT

private slots:
    // The composer's table, worked through in one dialog from row to row,
    // so that each row also shows what the previous one left standing.
    void composedFramesReachTheChain() {
        struct Row {
            const char* name;
            int command;
            int address;
            std::uint8_t boxes;  // the data byte the checked boxes make
            const char* dataField;
            const char* checksum;
            Bytes sent;
        };
        const Row rows[] = {
            {"NO_OPERATION", 0, 0, 0x00, " 0 0 0 0 0 0 0 0", "0", {0x00, 0x00, 0x00, 0x00}},
            {"SETUP", 1, 1, 0x00, " 0 0 0 0 0 0 0 0", "0", {0x01, 0x01, 0x00, 0x00}},
            {"GET_PORT", 2, 1, 0x00, " 0 0 0 0 0 0 0 0", "3", {0x02, 0x01, 0x00, 0x03}},
            {"SET_PORT", 3, 1, 0xFF, " 1 1 1 1 1 1 1 1", "253", {0x03, 0x01, 0xFF, 0xFD}},
            // Another command keeps the data bits, also one that takes none.
            {"GET_PORT after SET_PORT", 2, 1, 0xFF, " 1 1 1 1 1 1 1 1", "252", {0x02, 0x01, 0xFF, 0xFC}},
            {"SET_OPTION", 5, 1, 0x03, " 0 0 0 0 0 0 1 1", "7", {0x05, 0x01, 0x03, 0x07}},
            {"SET_SINGLE", 6, 2, 0x01, " 0 0 0 0 0 0 0 1", "5", {0x06, 0x02, 0x01, 0x05}},
            {"DEL_SINGLE", 7, 3, 0x80, " 1 0 0 0 0 0 0 0", "132", {0x07, 0x03, 0x80, 0x84}},
            {"TOGGLE", 8, 0, 0x81, " 1 0 0 0 0 0 0 1", "137", {0x08, 0x00, 0x81, 0x89}},
        };
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        const QStringList descriptions = b.dlg->m_Descriptions;
        QLineEdit* data = Control<QLineEdit>(*b.dlg, IDC_DATA);
        QLineEdit* checksum = Control<QLineEdit>(*b.dlg, IDC_CHECKSUM);
        for (const Row& row : rows) {
            const QByteArray name = row.name;
            dlgtest::Compose(*b.dlg, row.command, row.address);
            SetBoxes(*b.dlg, row.boxes);
            QVERIFY2(data->text() == row.dataField, name);
            QVERIFY2(checksum->text() == row.checksum, name);
            QVERIFY2(Control<QLabel>(*b.dlg, IDC_DESCRIPTION)->text() == descriptions[row.command], name);
            SendAndCheck(*b.dlg, *b.chain, row.sent);
            if (QTest::currentTestFailed()) QFAIL(name);
            // Sending changes nothing in the composer.
            QVERIFY2(data->text() == row.dataField && checksum->text() == row.checksum, name);
        }
        QCOMPARE(b.reports.Locations(), QStringList{});
    }

    void clickingABoxTwiceRestoresTheFrame() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOn(dlgtest::kMissingPort));
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_COMMAND), 3);
        SetBoxes(*b.dlg, 0x21);
        for (int k = 0; k < 8; ++k) {
            QCheckBox* box = Control<QCheckBox>(*b.dlg, IDC_BIT8 + k);
            QTest::mouseClick(box, Qt::LeftButton);
            QCOMPARE(int(b.dlg->RelayCard().GetWriteData()), 0x21 ^ (0x80 >> k));
            QTest::mouseClick(box, Qt::LeftButton);
            QCOMPARE(int(b.dlg->RelayCard().GetWriteData()), 0x21);
            QCOMPARE(Control<QLineEdit>(*b.dlg, IDC_DATA)->text(), QString(" 0 0 1 0 0 0 0 1"));
            QCOMPARE(Control<QLineEdit>(*b.dlg, IDC_CHECKSUM)->text(), QString::number(3 ^ 0x21));
        }
    }

    void sendingTwiceSendsTheSameFrameTwice() {
        PtyLine line(PtyLine::DriverOnly);  // nobody answers
        dlgtest::Bench b;
        QVERIFY(b.OpenOn(line.Path()));
        line.Drain();
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_COMMAND), 8);
        SetBoxes(*b.dlg, 0x0F);
        for (int i = 0; i < 2; ++i) {
            QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
            QCOMPARE(line.Drain(), (Bytes{0x08, 0x00, 0x0F, 0x07}));
            QCOMPARE(dlgtest::FrameRows(*b.dlg), QStringList{"8|0| 0 0 0 0 1 1 1 1|7"});
        }
        QCOMPARE(b.reports.Locations(), QStringList{});
    }

    // A SETUP from the composer that finds fewer cards lowers the highest
    // address; the address list keeps its entries, the driver refuses the
    // addresses above, and the composed frame that now lies above is not sent.
    void setupThatLowersTheHighestAddress() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_ADDRESS), 3);
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_COMMAND), 1);
        QCOMPARE(Control<QLineEdit>(*b.dlg, IDC_CHECKSUM)->text(), QString("2"));

        // Only the first card answers: it takes address 3, so the highest
        // address becomes 2.
        QVERIFY(b.chain->SetFaults(dlgtest::LostAnswers({2, 3, 4})));
        SendAndCheck(*b.dlg, *b.chain, {0x01, 0x03, 0x00, 0x02});
        QCOMPARE(int(b.dlg->RelayCard().GetMaxAddress()), 2);
        QCOMPARE(Control<QComboBox>(*b.dlg, IDC_ADDRESS)->count(), 4);
        const QStringList setupRows = dlgtest::FrameRows(*b.dlg);
        QCOMPARE(setupRows.size(), 2);

        // The composed address 3 is above it now: nothing is sent, nothing
        // is reported, and the list shows the SETUP exchange again.
        b.chain->ClearLog();
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QVERIFY(!b.chain->WaitForLog(1, std::chrono::milliseconds(200)));
        QCOMPARE(dlgtest::FrameRows(*b.dlg), setupRows);
        QCOMPARE(b.reports.Locations(), QStringList{});

        // Choosing 3 again is refused; the address byte stays where it was.
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_ADDRESS), 2);
        QCOMPARE(int(b.dlg->RelayCard().GetWriteAddress()), 2);
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_ADDRESS), 3);
        QCOMPARE(b.reports.Locations(), QStringList{"CRelayCard::SetWriteAddress : invalid card address"});
        QCOMPARE(int(b.dlg->RelayCard().GetWriteAddress()), 2);
        QCOMPARE(Control<QLineEdit>(*b.dlg, IDC_CHECKSUM)->text(), QString::number(1 ^ 2));
    }

    // A refused answer stands out in the frame list by its colour and says
    // why in its tooltip; the rows before it, and the rows of the next
    // exchange, which is not refused, stay plain.
    void refusedAnswerIsMarked() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        dlgtest::Compose(*b.dlg, 2, 2);
        QVERIFY(b.chain->SetFaults({Fault{.kind = FaultKind::BadChecksum, .frame = 1, .exchanges = 1}}));
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(b.reports.Locations(), QStringList{"CRelayCard::CheckResponse : Checksumerror"});
        QVERIFY(b.dlg->RelayCard().LastFrameRefused());
        const QTableWidget* list = Control<QTableWidget>(*b.dlg, IDC_FRAMES);
        QCOMPARE(list->rowCount(), 2);
        for (int c = 0; c < 4; ++c) {
            const QTableWidgetItem* refused = list->item(1, c);
            QCOMPARE(refused->background().color(), RefusedBackground());
            QCOMPARE(refused->foreground().color(), RefusedForeground());
            QCOMPARE(refused->toolTip(), QString::fromUtf8("Antwort abgewiesen: Pr\u00fcfsumme falsch"));
            QCOMPARE(list->item(0, c)->background().style(), Qt::NoBrush);
            QVERIFY(list->item(0, c)->toolTip().isEmpty());
        }

        b.reports.reports.clear();
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(b.reports.Locations(), QStringList{});
        QCOMPARE(list->rowCount(), 2);
        for (int row = 0; row < 2; ++row) {
            QCOMPARE(list->item(row, 0)->background().style(), Qt::NoBrush);
            QVERIFY(list->item(row, 0)->toolTip().isEmpty());
        }
    }

    // Picking the entry that a list already shows changes nothing and runs
    // nothing: after a SETUP that lowered the highest address, the refused
    // address is reported once, not once for every pick. Picking another
    // entry still composes it.
    void repickingTheShownEntryDoesNothing_data() {
        QTest::addColumn<Pick>("how");
        QTest::newRow("mouse") << Pick::Mouse;
        QTest::newRow("keyboard") << Pick::Keyboard;
    }
    void repickingTheShownEntryDoesNothing() {
        QFETCH(Pick, how);
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        QComboBox* address = Control<QComboBox>(*b.dlg, IDC_ADDRESS);
        QComboBox* command = Control<QComboBox>(*b.dlg, IDC_COMMAND);
        PickFromPopup(command, 1, how);
        QVERIFY(b.chain->SetFaults(dlgtest::LostAnswers({2, 3, 4})));
        PickFromPopup(address, 3, how);
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(int(b.dlg->RelayCard().GetMaxAddress()), 2);
        QCOMPARE(b.reports.Locations(), QStringList{});

        // 3 is shown, and the driver holds 3. Choosing 2 and then 3 again is
        // a change each time: 2 is taken, 3 is refused, once.
        PickFromPopup(address, 2, how);
        QCOMPARE(int(b.dlg->RelayCard().GetWriteAddress()), 2);
        PickFromPopup(address, 3, how);
        QCOMPARE(b.reports.Locations(), QStringList{"CRelayCard::SetWriteAddress : invalid card address"});
        for (int i = 0; i < 2; ++i) PickFromPopup(address, 3, how);
        QCOMPARE(b.reports.Locations(), QStringList{"CRelayCard::SetWriteAddress : invalid card address"});
        QCOMPARE(int(b.dlg->RelayCard().GetWriteAddress()), 2);

        // The command list alike: the description written by the operator's
        // choice is not written again by a pick that changes nothing.
        QLabel* description = Control<QLabel>(*b.dlg, IDC_DESCRIPTION);
        description->setText(QStringLiteral("marker"));
        PickFromPopup(command, 1, how);
        QCOMPARE(description->text(), QStringLiteral("marker"));
        PickFromPopup(command, 2, how);
        QCOMPARE(description->text(), b.dlg->m_Descriptions[2]);
        QCOMPARE(int(b.dlg->RelayCard().GetWriteCommand()), 2);
    }

    void sendOnAPortThatDidNotOpen() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOn(dlgtest::kMissingPort));
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_COMMAND), 3);
        SetBoxes(*b.dlg, 0x80);
        b.reports.reports.clear();
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(b.reports.Locations(), QStringList{"CRelayCard::WriteCommand : WriteFile"});
        QVERIFY(b.reports.reports[0].waitCursor);  // the report came inside the exchange
        QVERIFY(!QApplication::overrideCursor());
        QCOMPARE(dlgtest::FrameRows(*b.dlg), QStringList{"3|0| 1 0 0 0 0 0 0 0|131"});
    }

    // The adapter is pulled out in the middle of an exchange: one report for
    // the failed read, one for each later send, and the dialog goes on and
    // ends as usual.
    void unpluggedInTheMiddleOfAnExchange() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_ADDRESS), 2);
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_COMMAND), 2);
        Fault drop;
        drop.kind = FaultKind::DropLine;
        drop.frame = 1;
        QVERIFY(b.chain->SetFaults({drop}));
        QElapsedTimer timer;
        timer.start();
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QVERIFY2(timer.elapsed() < 3000, "the exchange ended at the hang-up");
        QCOMPARE(b.reports.Locations(), QStringList{"CRelayCard::ReadResponse : ReadFile"});
        QCOMPARE(dlgtest::FrameRows(*b.dlg), QStringList{"2|2| 0 0 0 0 0 0 0 0|0"});

        b.reports.reports.clear();
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(b.reports.Locations(), QStringList{"CRelayCard::WriteCommand : WriteFile"});
        // Still usable: the composer follows the operator.
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_COMMAND), 3);
        QCOMPARE(Control<QLineEdit>(*b.dlg, IDC_CHECKSUM)->text(), QString("1"));
        QVERIFY(b.dlg->isVisible());
        b.reports.reports.clear();
        QTest::keyClick(Control<QComboBox>(*b.dlg, IDC_ADDRESS), Qt::Key_Escape);
        QVERIFY(!b.dlg->isVisible());
        b.dlg.reset();
        // The device has gone, so its settings cannot be given back: said once.
        QCOMPARE(b.reports.Locations(), QStringList{"CRelayCard::~CRelayCard : SetCommState"});
    }

    void positionsOutsideTheListsChangeNothing() {
        dlgtest::ErrorBoxRecorder errors;
        dlgtest::Bench b;
        QVERIFY(b.OpenOn(dlgtest::kMissingPort));
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_COMMAND), 3);
        SetBoxes(*b.dlg, 0x10);
        b.reports.reports.clear();

        // A list without a selection reports position -1.
        Control<QComboBox>(*b.dlg, IDC_COMMAND)->setCurrentIndex(-1);
        b.dlg->OnSelchangeCommand();
        QCOMPARE(errors.texts.size(), 1);
        QVERIFY(errors.texts[0].contains("-1"));
        QCOMPARE(int(b.dlg->RelayCard().GetWriteCommand()), 3);
        QCOMPARE(Control<QLabel>(*b.dlg, IDC_DESCRIPTION)->text(), QString("Relais schalten"));
        QCOMPARE(Control<QLineEdit>(*b.dlg, IDC_CHECKSUM)->text(), QString::number(3 ^ 0x10));
        QCOMPARE(b.reports.Locations(), QStringList{});

        // -1 is address 255 as a byte, which the driver refuses.
        Control<QComboBox>(*b.dlg, IDC_ADDRESS)->setCurrentIndex(-1);
        b.dlg->OnSelchangeAddress();
        QCOMPARE(b.reports.Locations(), QStringList{"CRelayCard::SetWriteAddress : invalid card address"});
        QCOMPARE(int(b.dlg->RelayCard().GetWriteAddress()), 0);
        QCOMPARE(Control<QLineEdit>(*b.dlg, IDC_CHECKSUM)->text(), QString::number(3 ^ 0x10));
    }

    // Text typed into a list's edit field is never read and never becomes
    // an entry; Enter there sends the frame as composed.
    void typedTextIsIgnoredAndEnterSends() {
        PtyLine line(PtyLine::DriverOnly);  // nobody answers
        dlgtest::Bench b;
        QVERIFY(b.OpenOn(line.Path()));
        line.Drain();
        QComboBox* command = Control<QComboBox>(*b.dlg, IDC_COMMAND);
        command->setFocus();
        command->lineEdit()->selectAll();
        QTest::keyClicks(QApplication::focusWidget(), "SETUP");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        command->setFocus();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(line.Drain(), (Bytes{0, 0, 0, 0}));
        QCOMPARE(command->count(), 9);
        QCOMPARE(command->currentIndex(), 0);
        QCOMPARE(int(b.dlg->RelayCard().GetWriteCommand()), 0);
        QVERIFY(b.dlg->isVisible());
        QCOMPARE(b.reports.Locations(), QStringList{});
    }

    // Enter presses "Sende Rahmen" wherever the focus is, but on another
    // push button.
    void enterSendsFromEveryControl() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        const std::pair<const char*, QWidget*> places[] = {
            {"command list", Control<QComboBox>(*b.dlg, IDC_COMMAND)},
            {"address list", Control<QComboBox>(*b.dlg, IDC_ADDRESS)},
            {"bit 8", Control<QCheckBox>(*b.dlg, IDC_BIT8)},
            {"bit 1", Control<QCheckBox>(*b.dlg, IDC_BIT1)},
            {"data field", Control<QLineEdit>(*b.dlg, IDC_DATA)},
            {"frame list", Control<QTableWidget>(*b.dlg, IDC_FRAMES)},
            {"send button", SendButton(*b.dlg)},
        };
        for (const auto& [name, widget] : places) {
            b.chain->ClearLog();
            widget->setFocus();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QVERIFY2(dlgtest::Frames(*b.chain, true) == std::vector<Bytes>{(Bytes{0, 0, 0, 0})}, name);
            QVERIFY2(b.dlg->isVisible(), name);
        }
        QCOMPARE(b.reports.Locations(), QStringList{});
    }
};

QTEST_MAIN(FrameComposerTest)
#include "frame_composer_test.moc"
