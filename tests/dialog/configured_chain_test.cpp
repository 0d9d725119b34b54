// The dialog opened on a chain of the configuration file: the relay panel
// names the relays the file names; a file with a fault ends morvane before
// anything is opened; Qt's own texts are German as the program's are.

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cstdlib>

#include "ChildProcess.h"
#include "DialogFixture.h"
#include "MorvaneApp.h"
#include "MorvaneDlg.h"
#include "RelayPanel.h"

namespace {

bool WriteFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

morvane::config::Chain ChainOf(const std::string& toml) {
    auto result = morvane::config::ParseConfiguration(toml, "test.toml");
    if (auto* error = std::get_if<morvane::config::Error>(&result)) qFatal("%s", error->Message().c_str());
    return std::get<morvane::config::Configuration>(result).chains.at(0);
}

// The accept button of Qt's own save dialog, as the history's "save as CSV"
// shows it.
QString SaveButtonText() {
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    const auto* box = dialog.findChild<QDialogButtonBox*>();
    return box && box->button(QDialogButtonBox::Save) ? box->button(QDialogButtonBox::Save)->text() : QString();
}

}  // namespace

class ConfiguredChainTest : public QObject {
    Q_OBJECT

private slots:
    // Opened on a chain of the file, the panel shows each named relay's name
    // beside its number and in its tooltip; relays without a name, and every
    // relay of a dialog opened on a port, look as they always did.
    void panelNamesTheRelays() {
        auto sim = dlgtest::StartChain(3);
        QVERIFY(sim);
        const std::string port = sim->SlavePath();
        CMorvaneApp app;
        app.SetConfiguredChain(ChainOf("[chains.rack3]\nport = \"" + port +
                                       "\"\n[chains.rack3.relays]\n\"DUT power\" = \"2.8\"\n"
                                       "\"Lamp %1 \xC3\xA4\" = \"1.1\"\n"
                                       "\"A name far too long for a button of the panel\" = \"3.4\"\n"
                                       "\"Not on the chain\" = \"9.1\"\n"));
        QStringList texts, tips;
        QTimer::singleShot(0, [&] {
            auto* dlg = qobject_cast<CMorvaneDlg*>(app.m_pMainWnd);
            if (!dlg) return;
            dlg->OnRelayPanel();
            const CRelayPanel* panel = dlg->RelayPanelWindow();
            for (auto [card, relay] : {std::pair{2, 8}, {1, 1}, {3, 4}, {2, 7}}) {
                texts << panel->RelayButton(card, relay)->text();
                tips << panel->RelayButton(card, relay)->toolTip();
            }
            dlg->OnOK();
        });
        QCOMPARE(app.InitInstance(), 0);
        QCOMPARE(texts.size(), 4);
        QCOMPARE(texts[0], QString("8 DUT power"));
        QCOMPARE(texts[1], QString::fromUtf8("1 Lamp %1 \xC3\xA4"));
        QVERIFY2(texts[2].startsWith("4 A name") && texts[2].endsWith(QChar(0x2026)), qPrintable(texts[2]));
        QCOMPARE(texts[3], QString("7"));
        QCOMPARE(tips[0], QString("Relais 8 von Karte 2 (DUT power): aus"));
        QCOMPARE(tips[1], QString::fromUtf8("Relais 1 von Karte 1 (Lamp %1 \xC3\xA4): aus"));
        QCOMPARE(tips[2], QString("Relais 4 von Karte 3 (A name far too long for a button of the panel): aus"));
        QCOMPARE(tips[3], QString("Relais 7 von Karte 2: aus"));

        dlgtest::Bench onPort;
        QVERIFY(onPort.OpenOn(port));
        onPort.dlg->OnRelayPanel();
        QCOMPARE(onPort.dlg->RelayPanelWindow()->RelayButton(2, 8)->text(), QString("8"));
        QCOMPARE(onPort.dlg->RelayPanelWindow()->RelayButton(2, 8)->toolTip(), QString("Relais 8 von Karte 2: aus"));
    }

    // morvane reads the file before it opens anything: a fault in it, a
    // named file that is missing, or a chain whose port cannot be a port
    // ends it with the file, the line and what is wrong, and status 2. The
    // chain's line sees not one byte.
    void faultyConfigurationOpensNothing_data() {
        QTest::addColumn<QByteArray>("file");  // empty: --config names a missing file
        QTest::addColumn<QString>("message");  // after "morvane: FILE"
        QTest::newRow("relay out of range")
            << QByteArray("[chains.rack3]\nport = \"PORT\"\n[chains.rack3.relays]\nLamp = \"1.9\"\n")
            << ":4: relay \"Lamp\": relay 9 is not in 1..8\n";
        QTest::newRow("typo") << QByteArray("[chains.rack3]\nprot = \"PORT\"\n")
                              << ":2: unknown key \"prot\" in [chains.rack3] (known: port, relays)\n";
        QTest::newRow("missing file") << QByteArray() << ": cannot read the configuration: No such file or directory\n";
    }
    void faultyConfigurationOpensNothing() {
        QFETCH(QByteArray, file);
        QFETCH(QString, message);
        auto sim = dlgtest::StartChain(3);
        QVERIFY(sim);
        QTemporaryDir dir;
        const QString path = dir.filePath("morvane.toml");
        if (!file.isEmpty()) QVERIFY(WriteFile(path, file.replace("PORT", sim->SlavePath().c_str())));
        const auto run =
            testsupport::Finish(testsupport::Spawn(MORVANE_PATH, {"--config", path.toStdString(), "-p", "rack3"}),
                                std::chrono::seconds(20));
        QCOMPARE(run.status, 2);
        QCOMPARE(QString::fromStdString(run.err), "morvane: " + path + message);
        QVERIFY(!sim->WaitForLog(1, std::chrono::milliseconds(200)));
    }

    // The chain's name stands for its port, and the port is checked as one
    // given with --port would be; $MORVANE_CONFIG names the file.
    void chainNameStandsForItsPort() {
        QTemporaryDir dir;
        const QString path = dir.filePath("lab.toml");
        QVERIFY(WriteFile(path, "[chains.rack3]\nport = \"socket://labhost\"\n"));
        qputenv("MORVANE_CONFIG", path.toLocal8Bit());
        const auto run =
            testsupport::Finish(testsupport::Spawn(MORVANE_PATH, {"--port", "rack3"}), std::chrono::seconds(20));
        qunsetenv("MORVANE_CONFIG");
        QCOMPARE(run.status, 2);
        QCOMPARE(QString::fromStdString(run.err),
                 "morvane: chain rack3 of " + path + ": port 'socket://labhost': no ':PORT' after the host\n");
    }

    // The history's "save as CSV" is Qt's own file dialog: once the program
    // has loaded Qt's German texts, it speaks German too.
    void qtSpeaksGerman() {
        QCOMPARE(SaveButtonText(), QString("&Save"));
        QVERIFY(CMorvaneApp::LoadQtTranslations());
        QCOMPARE(SaveButtonText(), QString("S&peichern"));
    }
};

QTEST_MAIN(ConfiguredChainTest)
#include "configured_chain_test.moc"
