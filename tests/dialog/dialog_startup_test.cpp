// The dialog's start-up on the lines it can meet (none at all, a silent
// line, chains of several sizes), its display helpers, and its end: every
// way out ends the dialog, and the port is given back only after the window
// has gone.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include "DialogFixture.h"
#include "MorvaneDlg.h"

using dlgtest::Control;

namespace {

// The command list's entries in order; a name's position is the command byte it composes, so
// GET_PORT at index 2 sends command 2.
const QStringList kCommandNames = {"NO_OPERATION", "SETUP",      "GET_PORT",   "SET_PORT", "GET_OPTION",
                                   "SET_OPTION",   "SET_SINGLE", "DEL_SINGLE", "TOGGLE"};

// What every start-up leaves, whatever the line did.
void CheckComposerAtRest(const CMorvaneDlg& dlg, int addresses) {
    // addresses is the expected number of address entries, 0 up to the highest address: 1 where no
    // chain answered, cards + 1 where one did.
    const QComboBox* command = Control<QComboBox>(dlg, IDC_COMMAND);
    const QComboBox* address = Control<QComboBox>(dlg, IDC_ADDRESS);
    QStringList names;
    for (int i = 0; i < command->count(); ++i) names << command->itemText(i);
    QCOMPARE(names, kCommandNames);
    QCOMPARE(command->currentIndex(), 0);
    QCOMPARE(command->currentText(), QString("NO_OPERATION"));
    // One description per command, nine in all; the label shows the one for NO_OPERATION.
    QCOMPARE(dlg.m_Descriptions.size(), 9);
    QCOMPARE(Control<QLabel>(dlg, IDC_DESCRIPTION)->text(), QString("keine Aktion (NOP)"));

    QCOMPARE(address->count(), addresses);
    for (int a = 0; a < addresses; ++a) QCOMPARE(address->itemText(a), QString::number(a));
    QCOMPARE(address->currentIndex(), 0);
    QCOMPARE(address->currentText(), QString("0"));

    // Each of the eight bits is written with a leading space, bit 8 first.
    QCOMPARE(Control<QLineEdit>(dlg, IDC_DATA)->text(), QString(" 0 0 0 0 0 0 0 0"));
    // The box ids run upward from IDC_BIT8 to IDC_BIT1, so this loop visits bit 8 down to bit 1.
    for (int id = IDC_BIT8; id <= IDC_BIT1; ++id) QVERIFY(!Control<QCheckBox>(dlg, id)->isChecked());
    QCOMPARE(Control<QLineEdit>(dlg, IDC_CHECKSUM)->text(), QString("0"));
    // RelayCard() is reached through const_cast because the dialog is given as const; the driver's
    // write frame must agree with what the fields show.
    const RelayFrame& f = const_cast<CMorvaneDlg&>(dlg).RelayCard().GetWriteFrame();
    QCOMPARE(int(f.Command), 0);
    QCOMPARE(int(f.Address), 0);
    QCOMPARE(int(f.Data), 0);
    // The dialog keeps a pointer to the driver's own frame log, not to a separate one.
    QCOMPARE(dlg.m_pFrameLog, const_cast<CMorvaneDlg&>(dlg).RelayCard().GetFrameLog());
}

}  // namespace

class DialogStartupTest : public QObject {
    Q_OBJECT

private slots:
    void formatDataBits_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << " 0 0 0 0 0 0 0 0";
        QTest::newRow("1") << 1 << " 0 0 0 0 0 0 0 1";
        QTest::newRow("128") << 128 << " 1 0 0 0 0 0 0 0";
        // 165 is 0xA5, binary 1010 0101, which gives bits 8 to 1 as 1 0 1 0 0 1 0 1.
        QTest::newRow("165") << 165 << " 1 0 1 0 0 1 0 1";
        QTest::newRow("255") << 255 << " 1 1 1 1 1 1 1 1";
    }
    void formatDataBits() {
        QFETCH(int, value);
        QFETCH(QString, text);
        dlgtest::ReportRecorder reports;  // the unopened port's reports at the end
        // The dialog is never created; FormatDataBits works without controls or an open port.
        CMorvaneDlg dlg;
        QCOMPARE(dlg.FormatDataBits(static_cast<BYTE>(value)), text);
    }

    void portThatDoesNotOpen() {
        dlgtest::ReportRecorder reports;
        {
            // The inner block destroys the dialog while the recorder still lives, so reports made
            // at its end reach this recorder.
            CMorvaneDlg dlg(nullptr, "/nonexistent/ttyMorvane");
            dlg.Create();
            // An unopened port yields exactly one report, from the driver's Init at CreateFile,
            // and the dialog still builds.
            QCOMPARE(reports.Locations(), QStringList{"CRelayCard::Init : CreateFile"});
            QCOMPARE(reports.reports[0].caption, QString("MyErrorMessage"));
            CheckComposerAtRest(dlg, 1);
            // Without a line the composer still stands at rest: one address, and a single all-zero
            // row in the frame list.
            QCOMPARE(dlgtest::FrameRows(dlg), QStringList{"0|0| 0 0 0 0 0 0 0 0|0"});
        }
    }

    void silentLine() {
        PtyLine line(PtyLine::DriverOnly);  // nobody answers
        dlgtest::ReportRecorder reports;
        CMorvaneDlg dlg(nullptr, line.Path());
        dlg.Create();
        QCOMPARE(reports.Locations(), QStringList{});
        // Start-up still writes the SETUP frame: command 1, address 1, data 0, checksum 0, that is
        // 1 XOR 1 XOR 0.
        QCOMPARE(line.Drain(), (Bytes{1, 1, 0, 0}));
        CheckComposerAtRest(dlg, 1);
        // With no answer the list holds the SETUP row alone.
        QCOMPARE(dlgtest::FrameRows(dlg), QStringList{"1|1| 0 0 0 0 0 0 0 0|0"});
    }

    void chainOfCards_data() {
        QTest::addColumn<int>("cards");
        QTest::addColumn<int>("version");  // the data byte of each card's SETUP answer
        QTest::newRow("1 card") << 1 << 0;
        QTest::newRow("3 cards") << 3 << 0x10;
        QTest::newRow("12 cards") << 12 << 0x10;
        // 255 cards fill every address a byte can carry after 0, so the address list reaches 256
        // entries.
        QTest::newRow("255 cards") << 255 << 0x10;
    }
    void chainOfCards() {
        QFETCH(int, cards);
        QFETCH(int, version);
        auto chain = dlgtest::StartChain(cards, static_cast<std::uint8_t>(version));
        QVERIFY(chain);
        dlgtest::ReportRecorder reports;
        CMorvaneDlg dlg(nullptr, chain->SlavePath());
        dlg.Create();
        QCOMPARE(reports.Locations(), QStringList{});
        CheckComposerAtRest(dlg, cards + 1);
        // The driver's highest address equals the number of cards that answered.
        QCOMPARE(int(dlg.RelayCard().GetMaxAddress()), cards);

        // The frame list: the SETUP frame, then every answer as it came.
        QCOMPARE(dlgtest::Frames(*chain, true), std::vector<Bytes>{(Bytes{1, 1, 0, 0})});
        QStringList expected{"1|1| 0 0 0 0 0 0 0 0|0"};
        for (const Bytes& f : dlgtest::Frames(*chain, false)) expected << dlgtest::Row(f);
        QCOMPARE(expected.size(), cards + 2);  // each card's answer and the SETUP passed back
        QCOMPARE(dlgtest::FrameRows(dlg), expected);
        // With one card and version 0 the rows are also pinned literally; the last is the SETUP
        // passed back with address 2, whose checksum is 1 XOR 2 = 3.
        if (cards == 1) {
            const QStringList rows{"1|1| 0 0 0 0 0 0 0 0|0", "254|1| 0 0 0 0 0 0 0 0|255", "1|2| 0 0 0 0 0 0 0 0|3"};
            QCOMPARE(dlgtest::FrameRows(dlg), rows);
        }

        if (cards == 12) {
            // Position 10 holds the text of 10, and choosing it composes
            // address 10.
            QVERIFY(dlgtest::ShowActive(dlg));
            dlgtest::Choose(Control<QComboBox>(dlg, IDC_ADDRESS), 10);
            QCOMPARE(Control<QComboBox>(dlg, IDC_ADDRESS)->currentText(), QString("10"));
            QCOMPARE(int(dlg.RelayCard().GetWriteAddress()), 10);
            // With command 0 and data 0 the checksum is the address itself, 10.
            QCOMPARE(Control<QLineEdit>(dlg, IDC_CHECKSUM)->text(), QString("10"));
        }
    }

    // A program's selection notifies nothing: only the operator's choice
    // reaches the composer.
    void programSelectionNotifiesNothing() {
        dlgtest::ReportRecorder reports;
        CMorvaneDlg dlg(nullptr, "/nonexistent/ttyMorvane");
        dlg.Create();
        // Index 3 would be SET_PORT and bit 8 would be 0x80, yet the driver's command and data
        // stay 0.
        Control<QComboBox>(dlg, IDC_COMMAND)->setCurrentIndex(3);
        Control<QCheckBox>(dlg, IDC_BIT8)->setChecked(true);
        QCOMPARE(int(dlg.RelayCard().GetWriteCommand()), 0);
        QCOMPARE(int(dlg.RelayCard().GetWriteData()), 0);
        QCOMPARE(Control<QLabel>(dlg, IDC_DESCRIPTION)->text(), QString("keine Aktion (NOP)"));
    }

    // Each way out ends the dialog; the port stays open until the dialog
    // object goes, after its window.
    void endings_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("result");
        // The result is the id of the button that ends the dialog: 1 for Beenden, 2 for Abbrechen,
        // which Esc and the close box also give.
        QTest::newRow("Beenden") << "Beenden" << 1;
        QTest::newRow("Enter on Beenden") << "Enter on Beenden" << 1;
        QTest::newRow("Abbrechen") << "Abbrechen" << 2;
        QTest::newRow("Esc") << "Esc" << 2;
        QTest::newRow("close box") << "close box" << 2;
    }
    void endings() {
        QFETCH(QString, how);
        QFETCH(int, result);
        PtyLine line(PtyLine::DriverOnly);  // nobody answers
        dlgtest::ReportRecorder reports;
        // Held in a unique_ptr so the port can be checked after the window has closed and the
        // dialog then destroyed at a chosen point.
        auto dlg = std::make_unique<CMorvaneDlg>(nullptr, line.Path());
        QVERIFY(line.Path().size());
        bool endedWhileShown = false;
        // Runs once DoModal's event loop has started, so the dialog is already shown; with the
        // dialog as context the timer is dropped if the dialog goes first.
        QTimer::singleShot(0, dlg.get(), [&] {
            endedWhileShown = dlg->isVisible() && line.SlaveHeld();
            auto* ok = qobject_cast<QPushButton*>(morvane::dlg::GetDlgItem(*dlg, 1));
            auto* cancel = qobject_cast<QPushButton*>(morvane::dlg::GetDlgItem(*dlg, 2));
            if (how == "Beenden") QTest::mouseClick(ok, Qt::LeftButton);
            if (how == "Enter on Beenden") {
                ok->setFocus();
                // Enter on the focused Beenden presses Beenden, not the default Sende Rahmen.
                QTest::keyClick(ok, Qt::Key_Return);
            }
            if (how == "Abbrechen") QTest::mouseClick(cancel, Qt::LeftButton);
            if (how == "Esc") QTest::keyClick(Control<QComboBox>(*dlg, IDC_ADDRESS), Qt::Key_Escape);
            if (how == "close box") dlg->close();
            // If no way out worked, done(-1) ends the loop after two seconds and the result -1
            // then fails the comparison instead of hanging.
            QTimer::singleShot(2000, dlg.get(), [&] { dlg->done(-1); });  // never hang
        });
        const int code = dlg->DoModal();
        QVERIFY(endedWhileShown);
        QCOMPARE(code, result);
        QVERIFY(!dlg->isVisible());
        QVERIFY(line.SlaveHeld());  // the window has gone, the port not yet
        dlg.reset();
        // Only destroying the dialog object gives the port back.
        QVERIFY(!line.SlaveHeld());
        QCOMPARE(reports.Locations(), QStringList{});
    }
};

QTEST_MAIN(DialogStartupTest)
#include "dialog_startup_test.moc"
