// The port chooser of `morvane --choose-port`: the devices of a device
// directory made up for the test, the choice made with the mouse and the
// keys, the choice remembered in the settings, and Cancel choosing nothing.

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include "DialogFixture.h"
#include "MorvaneApp.h"
#include "PortChooser.h"

using Kind = PortChoice::Kind;

namespace {

// A device directory with the names a Linux /dev holds, and some that are
// no serial devices.
class FakeDevices {
public:
    FakeDevices() {
        for (const char* name : {"ttyS0", "ttyS1", "ttyS10", "ttyS2", "ttyUSB1", "ttyUSB0", "ttyACM0", "tty", "tty0",
                                 "ttyprintk", "ttySX", "ttyUSB", "console", "null"})
            Touch(name);
        QDir(m_dir.path()).mkpath("ttyS5");  // a directory, not a device
        QDir(m_dir.path()).mkpath("serial/by-id");
        Link("../../ttyUSB0", "serial/by-id/usb-FTDI_FT232R_A900-if00-port0");
        Link("../../ttyACM0", "serial/by-id/usb-Arduino_Uno_7563-if00");
        Link("../../ttyUSB9", "serial/by-id/usb-unplugged-if00-port0");  // leads nowhere
    }
    QString Path() const { return m_dir.path(); }
    QString At(const QString& name) const { return m_dir.filePath(name); }
    void Remove(const QString& name) { QFile::remove(At(name)); }

private:
    void Touch(const char* name) {
        QFile f(m_dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    void Link(const char* target, const char* name) { QVERIFY(QFile::link(target, m_dir.filePath(name))); }

    QTemporaryDir m_dir;
};

QStringList Paths(const std::vector<SerialDevice>& devices) {
    QStringList out;
    for (const SerialDevice& d : devices) out << d.path;
    return out;
}

QStringList Shown(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

}  // namespace

class PortChooserTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY(m_settings.Use());
        CMorvaneApp::NameSettingsScope();
        QCOMPARE(QCoreApplication::organizationName(), QString("Velmora"));
    }
    void init() { QSettings().clear(); }

    // By-id names first, each with its device, then ttyUSB, ttyACM and ttyS
    // in numeric order; links that lead nowhere, directories and other
    // names are left out.
    void listsTheDevicesOfTheDirectory() {
        FakeDevices dev;
        const QStringList expected = {
            dev.At("serial/by-id/usb-Arduino_Uno_7563-if00"),
            dev.At("serial/by-id/usb-FTDI_FT232R_A900-if00-port0"),
            dev.At("ttyUSB0"),
            dev.At("ttyUSB1"),
            dev.At("ttyACM0"),
            dev.At("ttyS0"),
            dev.At("ttyS1"),
            dev.At("ttyS2"),
            dev.At("ttyS10"),
        };
        QCOMPARE(Paths(ListSerialDevices(dev.Path())), expected);

        CPortChooser chooser(dev.Path());
        const QStringList shown = Shown(chooser.Devices());
        QCOMPARE(shown.size(), expected.size());
        QCOMPARE(shown[0], QString("usb-Arduino_Uno_7563-if00 (%1)").arg(dev.At("ttyACM0")));
        QCOMPARE(shown[1], QString("usb-FTDI_FT232R_A900-if00-port0 (%1)").arg(dev.At("ttyUSB0")));
        QCOMPARE(shown.mid(2), expected.mid(2));
        // With nothing remembered, the first device is chosen.
        QCOMPARE(chooser.Choice(), (PortChoice{Kind::Device, expected[0], 3}));
    }

    void noDevices() {
        QTemporaryDir empty;
        QVERIFY(ListSerialDevices(empty.path()).empty());
        QVERIFY(ListSerialDevices(empty.filePath("missing")).empty());
        CPortChooser chooser(empty.path());
        QVERIFY(!chooser.DeviceOption()->isEnabled());
        QVERIFY(chooser.TypedOption()->isChecked());
        // Nothing typed yet: nothing to open.
        QVERIFY(!chooser.Choice());
        QVERIFY(!chooser.OpenButton()->isEnabled());
    }

    // Each kind of choice, made as the operator makes it, is what Run
    // returns and what the next chooser starts with.
    void choiceIsRemembered_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("port");  // relative to the device directory for devices
        QTest::addColumn<int>("cards");
        QTest::newRow("device clicked") << "click ttyUSB1" << int(Kind::Device) << "ttyUSB1" << 3;
        QTest::newRow("device by id") << "click 1" << int(Kind::Device)
                                      << "serial/by-id/usb-FTDI_FT232R_A900-if00-port0" << 3;
        QTest::newRow("typed network port")
            << "type rfc2217://relays.local:4001" << int(Kind::Typed) << "rfc2217://relays.local:4001" << 3;
        QTest::newRow("typed COM name") << "type  COM3 " << int(Kind::Typed) << "COM3" << 3;
        QTest::newRow("simulated chain") << "simulate 12" << int(Kind::Simulated) << "" << 12;
    }
    void choiceIsRemembered() {
        QFETCH(QString, how);
        QFETCH(int, kind);
        QFETCH(QString, port);
        QFETCH(int, cards);
        FakeDevices dev;
        const PortChoice expected{Kind(kind), Kind(kind) == Kind::Device ? dev.At(port) : port, cards};

        CPortChooser chooser(dev.Path());
        dlgtest::ModalCloser closer([&](QWidget* box) {
            if (how.startsWith("click ")) {
                const QString what = how.mid(6);
                QListWidget* list = chooser.Devices();
                int row = what.toInt();
                for (int i = 0; i < list->count(); ++i)
                    if (list->item(i)->text() == dev.At(what)) row = i;
                const QRect r = list->visualItemRect(list->item(row));
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
            } else if (how.startsWith("type ")) {
                QTest::mouseClick(chooser.TypedName(), Qt::LeftButton);
                QTest::keyClicks(chooser.TypedName(), how.mid(5));
            } else {
                QTest::mouseClick(chooser.SimulatedOption(), Qt::LeftButton);
                chooser.CardCount()->setFocus();
                chooser.CardCount()->selectAll();
                QTest::keyClicks(chooser.CardCount(), how.mid(9));
            }
            QTest::keyClick(box, Qt::Key_Return);
        });
        QCOMPARE(chooser.Run(), std::optional<PortChoice>(expected));

        CPortChooser next(dev.Path());
        QCOMPARE(next.Choice(), std::optional<PortChoice>(expected));
        QCOMPARE(CPortChooser::Remembered(), std::optional<PortChoice>(expected));
    }

    // The configuration file's chains come first, in the file's order, each
    // with its port; one chosen is opened by its name and offered again
    // next time, as long as the file still has it.
    void configuredChainsComeFirst() {
        FakeDevices dev;
        std::vector<morvane::config::Chain> chains = {{"rack3", "/dev/serial/by-id/usb-FTDI-A10K", {}},
                                                      {"bench", "socket://lab:4001", {}}};
        CPortChooser chooser(dev.Path(), chains);
        QVERIFY(chooser.ChainOption() && chooser.Chains());
        QCOMPARE(Shown(chooser.Chains()),
                 (QStringList{"rack3 (/dev/serial/by-id/usb-FTDI-A10K)", "bench (socket://lab:4001)"}));
        chooser.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chooser));
        QVERIFY(chooser.Chains()->geometry().bottom() < chooser.Devices()->geometry().top());
        QVERIFY(!chooser.ChainOption()->isChecked());
        chooser.hide();

        dlgtest::ModalCloser closer([&](QWidget* box) {
            const QRect r = chooser.Chains()->visualItemRect(chooser.Chains()->item(1));
            QTest::mouseClick(chooser.Chains()->viewport(), Qt::LeftButton, {}, r.center());
            QTest::keyClick(box, Qt::Key_Return);
        });
        const PortChoice bench{Kind::Chain, "bench", 3};
        QCOMPARE(chooser.Run(), std::optional<PortChoice>(bench));
        QCOMPARE(CPortChooser::Remembered(), std::optional<PortChoice>(bench));

        CPortChooser again(dev.Path(), chains);
        QVERIFY(again.ChainOption()->isChecked());
        QCOMPARE(again.Choice(), std::optional<PortChoice>(bench));
        // Gone from the file: not offered, and nothing in its place that
        // the operator did not choose.
        chains.pop_back();
        CPortChooser gone(dev.Path(), chains);
        QVERIFY(!gone.ChainOption()->isChecked());
        QVERIFY(!gone.Choice() || gone.Choice()->kind != Kind::Chain);
        CPortChooser none(dev.Path());
        QVERIFY(!none.ChainOption() && !none.Chains());
        QVERIFY(!none.Choice() || none.Choice()->kind != Kind::Chain);
    }

    // A remembered device that is gone today stays at hand as a typed name.
    void rememberedDeviceThatIsGone() {
        FakeDevices dev;
        CPortChooser::Remember({Kind::Device, dev.At("ttyUSB1"), 3});
        dev.Remove("ttyUSB1");
        CPortChooser chooser(dev.Path());
        QVERIFY(chooser.TypedOption()->isChecked());
        QCOMPARE(chooser.TypedName()->text(), dev.At("ttyUSB1"));
        QCOMPARE(chooser.Choice(), (PortChoice{Kind::Typed, dev.At("ttyUSB1"), 3}));
    }

    // Settings that make no sense choose nothing of their own.
    void unusableSettings() {
        QSettings s;
        s.setValue("port/kind", "device");
        s.setValue("port/name", "  ");
        QVERIFY(!CPortChooser::Remembered());
        s.setValue("port/kind", "carrier pigeon");
        s.setValue("port/name", "/dev/ttyUSB0");
        QVERIFY(!CPortChooser::Remembered());
        s.setValue("port/kind", "simulated");
        s.setValue("port/cards", 9999);
        QCOMPARE(CPortChooser::Remembered(), (PortChoice{Kind::Simulated, "/dev/ttyUSB0", 3}));
    }

    // Cancel, Esc and the close box choose nothing and change no setting.
    void cancelChoosesNothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Abbrechen") << "Abbrechen";
        QTest::newRow("Esc") << "Esc";
        QTest::newRow("close box") << "close box";
    }
    void cancelChoosesNothing() {
        QFETCH(QString, how);
        FakeDevices dev;
        CPortChooser::Remember({Kind::Typed, "COM7", 3});
        CPortChooser chooser(dev.Path());
        dlgtest::ModalCloser closer([&](QWidget* box) {
            QTest::mouseClick(chooser.SimulatedOption(), Qt::LeftButton);
            if (how == "Esc") QTest::keyClick(box, Qt::Key_Escape);
            if (how == "close box") box->close();
            if (how == "Abbrechen")
                for (QPushButton* b : box->findChildren<QPushButton*>())
                    if (b->text() == "Abbrechen") QTest::mouseClick(b, Qt::LeftButton);
        });
        QCOMPARE(chooser.Run(), std::optional<PortChoice>());
        QCOMPARE(closer.classNames, QStringList{"CPortChooser"});
        QCOMPARE(CPortChooser::Remembered(), (PortChoice{Kind::Typed, "COM7", 3}));
    }

private:
    dlgtest::OwnSettings m_settings;
};

QTEST_MAIN(PortChooserTest)
#include "port_chooser_test.moc"
