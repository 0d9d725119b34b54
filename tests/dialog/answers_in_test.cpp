// The dialog run as the program runs it, with and without --answers-in: the
// title says which way exchanges end, and the driver ends them that way.

#include <QElapsedTimer>
#include <QTimer>
#include <QtTest>

#include "DialogFixture.h"
#include "MorvaneApp.h"
#include "MorvaneDlg.h"

class AnswersInTest : public QObject {
    Q_OBJECT

private slots:
    void titleAndExchangeFollowTheMode_data() {
        QTest::addColumn<bool>("answersIn");
        QTest::addColumn<QString>("title");
        QTest::addColumn<int>("atLeastMs");
        QTest::addColumn<int>("underMs");
        // In the default mode OnSendFrame must block for at least 450 ms and return within 2000
        // ms; with answers-in it must return within 300 ms, so neither row can pass with the
        // other's timing.
        QTest::newRow("quiet line, the default") << false << "Morvane" << 450 << 2000;
        QTest::newRow("--answers-in") << true << "Morvane (--answers-in)" << 0 << 300;
    }
    void titleAndExchangeFollowTheMode() {
        QFETCH(bool, answersIn);
        QFETCH(QString, title);
        QFETCH(int, atLeastMs);
        QFETCH(int, underMs);
        // A simulated chain of three cards; its slave path is the port the application is given.
        auto chain = dlgtest::StartChain(3);
        QVERIFY(chain);

        CMorvaneApp app;
        app.SetPortName(chain->SlavePath());
        if (answersIn) app.SetExchangeEnd(CRelayCard::ExchangeEnd::AnswersIn);
        QString shownTitle;
        qint64 sendMs = -1;
        QStringList rows;
        bool sent = false;
        // Queued with zero delay, this runs only once InitInstance has entered the dialog's event
        // loop, so the main window exists; if it is not a CMorvaneDlg the lambda returns, sent
        // stays false and the test fails.
        QTimer::singleShot(0, [&] {
            auto* dlg = qobject_cast<CMorvaneDlg*>(app.m_pMainWnd);
            if (dlg == nullptr) return;
            shownTitle = dlg->windowTitle();
            dlgtest::Control<QComboBox>(*dlg, IDC_COMMAND)->setCurrentIndex(2);  // GET_PORT
            dlg->OnSelchangeCommand();
            // Address 2, the second of the three cards.
            dlgtest::Control<QComboBox>(*dlg, IDC_ADDRESS)->setCurrentIndex(2);
            dlg->OnSelchangeAddress();
            QElapsedTimer t;
            t.start();
            // Only the send is timed, so composing the frame does not count toward the window.
            dlg->OnSendFrame();
            sendMs = t.elapsed();
            rows = dlgtest::FrameRows(*dlg);
            sent = true;
            // OnOK ends the dialog, which lets InitInstance return, expected with 0.
            dlg->OnOK();
        });
        QCOMPARE(app.InitInstance(), 0);
        QVERIFY(sent);
        QCOMPARE(shownTitle, title);
        QVERIFY2(sendMs >= atLeastMs && sendMs < underMs, qPrintable(QString::number(sendMs) + " ms"));
        // In both modes the list holds the sent GET_PORT frame and one answer.
        QCOMPARE(rows, (QStringList{dlgtest::Row({2, 2, 0, 0}), dlgtest::Row({253, 2, 0, 255})}));
    }
};

QTEST_MAIN(AnswersInTest)
#include "answers_in_test.moc"
