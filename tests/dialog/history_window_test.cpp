// The history "Verlauf": every exchange of the run, oldest first, as the
// simulated chain saw it on its side of the line; refused answers and failed
// exchanges marked; rows copied and saved as CSV; bounded, and saying so.

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include "DialogFixture.h"
#include "Exchange.h"
#include "FrameHistory.h"
#include "HistoryWnd.h"
#include "MorvaneDlg.h"
#include "ReportLocations.h"

using dlgtest::Bytes;
using dlgtest::Control;
using dlgtest::SendButton;
using morvane::sim::Fault;
using morvane::sim::FaultKind;

namespace {

QString Hex(const Bytes& b) {
    QStringList parts;
    for (std::uint8_t v : b) parts << QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper();
    return parts.join(' ');
}

// The history as "direction|hex", one entry a row.
QStringList Wire(const CFrameHistory& h) {
    QStringList out;
    for (int r = 0; r < h.rowCount(); ++r)
        out << h.Cell(r, CFrameHistory::ColDirection) + '|' + h.Cell(r, CFrameHistory::ColHex);
    return out;
}

// The same from the chain's side of the line: what the host sent and what
// came back, in the order of the line.
QStringList Wire(const morvane::sim::CardChain& chain) {
    QStringList out;
    for (const auto& e : chain.Log()) out << QString(e.fromHost ? "gesendet" : "empfangen") + '|' + Hex(e.bytes);
    return out;
}

// The rows from `first` on, as "exchange|direction|hex|command|verdict".
QStringList Rows(const CFrameHistory& h, int first = 0) {
    QStringList out;
    for (int r = first; r < h.rowCount(); ++r) {
        QStringList cells;
        for (int c : {CFrameHistory::ColExchange, CFrameHistory::ColDirection, CFrameHistory::ColHex,
                      CFrameHistory::ColCommand, CFrameHistory::ColVerdict})
            cells << h.Cell(r, c);
        out << cells.join('|');
    }
    return out;
}

QTime TimeOf(const CFrameHistory& h, int row) {
    return QTime::fromString(h.Cell(row, CFrameHistory::ColTime), QStringLiteral("HH:mm:ss.zzz"));
}

}  // namespace

class HistoryWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The file dialog keeps its own settings.
        QVERIFY(m_settings.Use());
    }

    // Every exchange stays, each send adds its own, and the history holds
    // exactly what went over the line, in its order; the frame list beside
    // it shows the last exchange alone.
    void everyExchangeOfTheRun() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        CFrameHistory& h = b.dlg->History();
        QCOMPARE(Rows(h), (QStringList{
                              "1|gesendet|01 01 00 00|SETUP|",
                              "1|empfangen|FE 01 10 EF|Antwort auf SETUP|angenommen",
                              "1|empfangen|FE 02 10 EC|Antwort auf SETUP|angenommen",
                              "1|empfangen|FE 03 10 ED|Antwort auf SETUP|angenommen",
                              "1|empfangen|01 04 00 05|SETUP|angenommen",
                          }));

        dlgtest::Compose(*b.dlg, 2, 1);
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        dlgtest::Compose(*b.dlg, 6, 3);
        QTest::mouseClick(Control<QCheckBox>(*b.dlg, IDC_BIT1), Qt::LeftButton);
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(b.reports.Locations(), QStringList{});

        QCOMPARE(h.Exchanges(), qint64(4));
        QCOMPARE(Rows(h, 5), (QStringList{
                                 "2|gesendet|02 01 00 03|GET_PORT|",
                                 "2|empfangen|FD 01 00 FC|Antwort auf GET_PORT|angenommen",
                                 "3|gesendet|02 01 00 03|GET_PORT|",
                                 "3|empfangen|FD 01 00 FC|Antwort auf GET_PORT|angenommen",
                                 "4|gesendet|06 03 01 04|SET_SINGLE|",
                                 "4|empfangen|F9 03 01 FB|Antwort auf SET_SINGLE|angenommen",
                             }));
        QCOMPARE(Wire(h), Wire(*b.chain));
        QCOMPARE(dlgtest::FrameRows(*b.dlg).size(), 2);
        QCOMPARE(h.Cell(5, CFrameHistory::ColDecimal), QString("2 1 0 3"));

        // Times to the millisecond, never going back; an exchange's answers
        // come after its frame was sent.
        static const QRegularExpression ms(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d$"));
        for (int r = 0; r < h.rowCount(); ++r) {
            QVERIFY2(ms.match(h.Cell(r, CFrameHistory::ColTime)).hasMatch(), qPrintable(h.Cell(r, 1)));
            if (r > 0) QVERIFY(TimeOf(h, r - 1) <= TimeOf(h, r));
        }
        QVERIFY(TimeOf(h, 5).msecsTo(TimeOf(h, 6)) >= 400);  // the exchange ends on a quiet line

        // The window shows the history and reads nothing from the port.
        b.chain->ClearLog();
        b.dlg->OnHistory();
        CHistoryWnd* wnd = b.dlg->HistoryWindow();
        QVERIFY(wnd && wnd->isVisible());
        QCOMPARE(wnd->windowTitle(), QString("Verlauf"));
        QCOMPARE(wnd->Table()->model()->rowCount(), 11);
        QCOMPARE(
            wnd->Note()->text(),
            QString::fromUtf8("11 Zeilen aus 4 Austauschen; der Verlauf beh\u00e4lt h\u00f6chstens 100.000 Zeilen."));
        QVERIFY(!b.chain->WaitForLog(1, std::chrono::milliseconds(300)));

        // An open window follows the sends.
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(wnd->Table()->model()->rowCount(), 13);
    }

    // What a failed or refused exchange leaves in the history, and that a
    // send the driver refuses outright adds nothing.
    void failedExchanges_data() {
        QTest::addColumn<int>("fault");  // -1: none
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("reports");
        QTest::newRow("no answer") << int(FaultKind::NoAnswer)
                                   << QStringList{"2|gesendet|02 02 00 00|GET_PORT|keine Antwort"} << QStringList{};
        QTest::newRow("bad checksum")
            << int(FaultKind::BadChecksum)
            << QStringList{"2|gesendet|02 02 00 00|GET_PORT|",
                           "2|empfangen|FD 02 00 00|Antwort auf GET_PORT|abgewiesen: Pr\u00fcfsumme falsch"}
            << QStringList{"CRelayCard::CheckResponse : Checksumerror"};
        QTest::newRow("cut frame")
            << int(FaultKind::Truncate)
            << QStringList{"2|gesendet|02 02 00 00|GET_PORT|Fehler: CRelayCard::ReadResponse : ReadFile : read more "
                           "or less as 4 bytes"}
            << QStringList{"CRelayCard::ReadResponse : ReadFile : read more or less as 4 bytes"};
    }
    void failedExchanges() {
        QFETCH(int, fault);
        QFETCH(QStringList, rows);
        QFETCH(QStringList, reports);
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        CFrameHistory& h = b.dlg->History();
        dlgtest::Compose(*b.dlg, 2, 2);
        const Fault f{.kind = FaultKind(fault), .frame = 1, .exchanges = 1};
        QVERIFY(b.chain->SetFaults({f}));
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(b.reports.Locations(), reports);
        QCOMPARE(Rows(h, 5), rows);

        // A refused answer is marked as in the frame list.
        const int last = h.rowCount() - 1;
        const bool refused = f.kind == FaultKind::BadChecksum;
        const QModelIndex cell = h.index(last, CFrameHistory::ColHex);
        QCOMPARE(h.data(cell, Qt::BackgroundRole).isValid(), refused);
        if (refused) {
            QCOMPARE(h.data(cell, Qt::BackgroundRole).value<QColor>(), RefusedBackground());
            QCOMPARE(h.data(cell, Qt::ToolTipRole).toString(),
                     QString::fromUtf8("Antwort abgewiesen: Pr\u00fcfsumme falsch"));
            QCOMPARE(h.RowAt(last).verdict, CFrameHistory::Verdict::Refused);
        }
        QVERIFY(!h.data(h.index(last - 1, CFrameHistory::ColHex), Qt::BackgroundRole).isValid());
    }

    // Sends that put nothing on the line: a port that never opened (the
    // frame could not be written) and a composed address that a later SETUP
    // left above the chain (the driver sends nothing and says nothing).
    void sendsThatSendNothing() {
        {
            dlgtest::Bench b;
            QVERIFY(b.OpenOn(dlgtest::kMissingPort));
            QCOMPARE(b.dlg->History().rowCount(), 0);  // Init sent nothing
            QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
            QCOMPARE(
                Rows(b.dlg->History()),
                QStringList{"1|nicht gesendet|00 00 00 00|NO_OPERATION|Fehler: CRelayCard::WriteCommand : WriteFile"});
        }
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_ADDRESS), 3);
        dlgtest::Choose(Control<QComboBox>(*b.dlg, IDC_COMMAND), 1);
        QVERIFY(b.chain->SetFaults(dlgtest::LostAnswers({2, 3, 4})));
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(int(b.dlg->RelayCard().GetMaxAddress()), 2);
        const QStringList before = Rows(b.dlg->History());
        QCOMPARE(b.dlg->History().Exchanges(), qint64(2));
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        QCOMPARE(Rows(b.dlg->History()), before);
        QCOMPARE(b.dlg->History().Exchanges(), qint64(2));
        QCOMPARE(b.reports.Locations(), QStringList{});
    }

    // The CSV file: a header row, then one frame a row with the date in the
    // time column, lines ended with CR LF, UTF-8; written through the
    // window's file dialog as well as directly.
    void savedAsCsv() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(1));
        dlgtest::Compose(*b.dlg, 2, 1);
        QVERIFY(b.chain->SetFaults({Fault{.kind = FaultKind::BadChecksum, .frame = 1, .exchanges = 1}}));
        QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath("history.csv");
        QString error;
        QVERIFY2(b.dlg->History().SaveCsv(path, &error), qPrintable(error));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.endsWith("\r\n"));
        QStringList lines = QString::fromUtf8(bytes).split("\r\n");
        lines.removeLast();
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[0], QString::fromUtf8("Austausch,Zeit,Richtung,Hex,Dezimal,Kommando,Pr\u00fcfung"));
        static const QRegularExpression stamp(QStringLiteral(",\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3},"));
        QStringList rest;
        for (int i = 1; i < lines.size(); ++i) {
            QVERIFY2(stamp.match(lines[i]).hasMatch(), qPrintable(lines[i]));
            rest << QString(lines[i]).replace(stamp, ",T,");
        }
        QCOMPARE(rest, (QStringList{
                           "1,T,gesendet,01 01 00 00,1 1 0 0,SETUP,",
                           "1,T,empfangen,FE 01 10 EF,254 1 16 239,Antwort auf SETUP,angenommen",
                           "1,T,empfangen,01 02 00 03,1 2 0 3,SETUP,angenommen",
                           "2,T,gesendet,02 01 00 03,2 1 0 3,GET_PORT,",
                           QString::fromUtf8("2,T,empfangen,FD 01 00 03,253 1 0 3,Antwort auf GET_PORT,abgewiesen: "
                                             "Pr\u00fcfsumme falsch"),
                       }));

        // Through the window: the file dialog, a name typed without its
        // suffix; an existing file is replaced.
        b.dlg->OnHistory();
        const QString typed = dir.filePath("saved");
        {
            QFile old(typed + ".csv");
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("old content that is longer than nothing at all\n");
        }
        dlgtest::ModalCloser closer([&](QWidget* box) {
            if (qobject_cast<QFileDialog*>(box)) {
                auto* name = box->findChild<QLineEdit*>("fileNameEdit");
                QVERIFY(name);
                name->setText(typed);
                // Later, so that the question the file dialog then asks
                // comes in its own turn of the watcher.
                QTimer::singleShot(0, name, [name] { QTest::keyClick(name, Qt::Key_Return); });
            } else if (auto* question = qobject_cast<QMessageBox*>(box)) {
                // Whether to replace the file: yes.
                QVERIFY(question->button(QMessageBox::Yes));
                QTest::mouseClick(question->button(QMessageBox::Yes), Qt::LeftButton);
            }
        });
        b.dlg->HistoryWindow()->OnSaveCsv();
        QCOMPARE(closer.classNames, (QStringList{"QFileDialog", "QMessageBox"}));
        QFile saved(typed + ".csv");
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), b.dlg->History().Csv().toUtf8());

        // A place that cannot be written: false, with the reason, and no file.
        const QString missing = dir.filePath("no/such/dir/history.csv");
        QVERIFY(!b.dlg->History().SaveCsv(missing, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!QFile::exists(missing));
    }

    // Several rows selected with the mouse (a click, then Ctrl+click) and
    // copied with Ctrl+C: those rows as text, in the history's order.
    void selectedRowsCopiedAsText() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        QTest::keyClick(Control<QComboBox>(*b.dlg, IDC_COMMAND), Qt::Key_H, Qt::ControlModifier);
        CHistoryWnd* wnd = b.dlg->HistoryWindow();
        QVERIFY(wnd);
        QVERIFY(QTest::qWaitForWindowActive(wnd));
        QTableView* table = wnd->Table();
        const auto click = [&](int row, Qt::KeyboardModifiers mods) {
            const QRect r = table->visualRect(table->model()->index(row, CFrameHistory::ColHex));
            QTest::mouseClick(table->viewport(), Qt::LeftButton, mods, r.center());
        };
        click(3, Qt::NoModifier);
        click(1, Qt::ControlModifier);
        QCOMPARE(wnd->SelectedRows(), (QList<int>{1, 3}));
        QApplication::clipboard()->clear();
        QTest::keyClick(table, Qt::Key_C, Qt::ControlModifier);
        const CFrameHistory& h = b.dlg->History();
        const QString expected = QStringLiteral(
                                     "1\t%1\tempfangen\tFE 01 10 EF\t254 1 16 239\tAntwort auf SETUP\tangenommen\n"
                                     "1\t%2\tempfangen\tFE 03 10 ED\t254 3 16 237\tAntwort auf SETUP\tangenommen\n")
                                     .arg(h.Cell(1, CFrameHistory::ColTime), h.Cell(3, CFrameHistory::ColTime));
        QCOMPARE(QApplication::clipboard()->text(), expected);

        // Shift+click takes the range.
        click(4, Qt::ShiftModifier);
        QCOMPARE(wnd->SelectedRows(), (QList<int>{1, 2, 3, 4}));
    }

    // Past its limit the history lets the oldest rows go, and the window
    // says how many have gone.
    void boundedAndSaysSo() {
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        CFrameHistory& h = b.dlg->History();
        b.dlg->OnHistory();
        h.SetLimit(6);
        QCOMPARE(h.rowCount(), 5);
        QCOMPARE(h.DroppedRows(), qint64(0));
        dlgtest::Compose(*b.dlg, 2, 1);
        for (int i = 0; i < 4; ++i) QTest::mouseClick(SendButton(*b.dlg), Qt::LeftButton);
        // 5 + 4 x 2 rows: the SETUP exchange and the first GET_PORT have gone.
        QCOMPARE(h.rowCount(), 6);
        QCOMPARE(h.DroppedRows(), qint64(7));
        QCOMPARE(h.Cell(0, CFrameHistory::ColExchange), QString("3"));
        QCOMPARE(h.Cell(5, CFrameHistory::ColExchange), QString("5"));
        QCOMPARE(b.dlg->HistoryWindow()->Table()->model()->rowCount(), 6);
        QCOMPARE(b.dlg->HistoryWindow()->Note()->text(),
                 QString::fromUtf8("6 Zeilen aus 5 Austauschen; der Verlauf beh\u00e4lt h\u00f6chstens 6 Zeilen. Die "
                                   "\u00e4ltesten 7 Zeilen sind schon entfernt."));
    }

    // The standing limit is 100,000 rows.
    void standingLimit() {
        CFrameHistory h;
        QCOMPARE(h.Limit(), 100000);
        ExchangeRecord e;
        e.frames = {MakeRelayFrame(GET_PORT, 1, 0), MakeRelayFrame(253, 1, 0x5A)};
        for (int i = 0; i < 50001; ++i) h.Append(e);
        QCOMPARE(h.rowCount(), 100000);
        QCOMPARE(h.DroppedRows(), qint64(2));
        QCOMPARE(h.Exchanges(), qint64(50001));
        QCOMPARE(h.Cell(0, CFrameHistory::ColExchange), QString("2"));
        QCOMPARE(h.Cell(99999, CFrameHistory::ColHex), QString("FD 01 5A A6"));
    }

    // The windows have their places in the dialog's context menu, before the
    // info command, which stays last.
    void contextMenuEntries() {
        dlgtest::ReportRecorder reports;
        auto dlg = std::make_unique<CMorvaneDlg>(nullptr, dlgtest::kMissingPort);
        dlg->Create();
        QStringList texts;
        for (QAction* a : dlg->GetSystemMenu()->actions())
            texts << (a->isSeparator() ? QString("-") : a->text() + ' ' + a->shortcut().toString());
        QCOMPARE(texts, (QStringList{"&Verlauf... Ctrl+H", "&Relaistafel... Ctrl+R", "-",
                                     QString::fromUtf8("&Info \u00fcber Morvane... Ctrl+I")}));
        dlg->GetSystemMenu()->actions().first()->trigger();
        QVERIFY(dlg->HistoryWindow() && dlg->HistoryWindow()->isVisible());
    }

    void commandNames_data() {
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("received");
        QTest::addColumn<QString>("name");
        QTest::newRow("sent TOGGLE") << 8 << false << "TOGGLE";
        QTest::newRow("sent 9") << 9 << false << "unbekannt (9)";
        QTest::newRow("answer to SET_SINGLE") << 249 << true << "Antwort auf SET_SINGLE";
        QTest::newRow("answer to NO_OPERATION") << 255 << true << "Antwort auf NO_OPERATION";
        QTest::newRow("command code back") << 3 << true << "SET_PORT";
        QTest::newRow("received 0") << 0 << true << "NO_OPERATION";
        QTest::newRow("received 100") << 100 << true << "unbekannt (100)";
        QTest::newRow("sent 255") << 255 << false << "unbekannt (255)";
    }
    void commandNames() {
        QFETCH(int, code);
        QFETCH(bool, received);
        QFETCH(QString, name);
        QCOMPARE(FrameCommandName(RelayFrame{std::uint8_t(code), 1, 0, 0}, received), name);
    }

    // The watch takes each report from its card as the driver made it, and
    // tells a check that refused the arguments (nothing was sent) from a
    // failure on the line by where the report came from.
    void watchedReports_data() {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("refusedByChecks");
        QTest::newRow("broadcast query") << 0 << QString(morvane::where::kGetStatusByteBroadcast) << true;
        QTest::newRow("command code") << 1 << QString(morvane::where::kSetWriteCommandInvalid) << true;
        QTest::newRow("card address") << 2 << QString(morvane::where::kRelayOnInvalidAddress) << true;
        QTest::newRow("missing port") << 3 << QString(morvane::where::kInitCreateFile) << false;
    }
    void watchedReports() {
        QFETCH(int, operation);
        QFETCH(QString, location);
        QFETCH(bool, refusedByChecks);
        CRelayCard card;
        ExchangeRecord r;
        {
            CExchangeWatch watch(card);
            switch (operation) {
            case 0: card.GetStatusByte(0); break;
            case 1: card.SetWriteCommand(200); break;
            case 2: card.RelayOn(5, 1); break;
            case 3: card.Init("/nonexistent/morvane-port"); break;
            }
            r = watch.Finish(card);
        }
        QVERIFY(!r.reports.isEmpty());
        QCOMPARE(r.reports.front(), location);
        QCOMPARE(r.refusedByChecks, refusedByChecks);
        QVERIFY(r.written);
    }

private:
    dlgtest::OwnSettings m_settings;
};

QTEST_MAIN(HistoryWindowTest)
#include "history_window_test.moc"
