// The main dialog as a window: the info command and its box, the icon of
// the minimised dialog, and the application's box for the driver's reports.

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QtTest>

#include "DialogFixture.h"
#include "InfoDlg.h"
#include "MorvaneApp.h"
#include "MorvaneDlg.h"

namespace {

// Collects the non-empty texts of every label under the box, in the order findChildren yields
// them, so two openings of the same box give equal lists and empty labels do not count toward the
// sizes checked later.
QStringList LabelTexts(QWidget* box) {
    QStringList texts;
    for (QLabel* l : box->findChildren<QLabel*>())
        if (!l->text().isEmpty()) texts << l->text();
    return texts;
}

}  // namespace

// Each test gets a fresh dialog from init and loses it in cleanup, so a minimised state or a
// changed menu cannot carry over into the next row.
class WindowChromeTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        // The recorder is made before the dialog and released after it, so it spans the dialog's
        // whole lifetime.
        m_reports = std::make_unique<dlgtest::ReportRecorder>();
        m_dlg = std::make_unique<CMorvaneDlg>(nullptr, "/nonexistent/ttyMorvane");
        m_dlg->Create();
        // Key clicks need the dialog shown and active, and QVERIFY ends the test here if it is
        // not.
        QVERIFY(dlgtest::ShowActive(*m_dlg));
    }
    void cleanup() {
        // The dialog goes first, the reverse of the order init built them in.
        m_dlg.reset();
        m_reports.reset();
    }

    // The window system keeps the low four bits of a system command, so the
    // whole range 0x0010 to 0x001F is the info command; every other command
    // keeps its default handling.
    void systemCommands_data() {
        // The rows sit on both edges of the range: 0x000F and 0x0020 are the nearest values
        // outside it, and 0xF010 and 0xF020 are standard commands whose low four bits are zero.
        QTest::addColumn<uint>("id");
        QTest::addColumn<bool>("opensInfo");
        QTest::newRow("0x0010") << 0x0010u << true;
        QTest::newRow("0x0013") << 0x0013u << true;
        QTest::newRow("0x001F") << 0x001Fu << true;
        QTest::newRow("0x000F") << 0x000Fu << false;
        QTest::newRow("0x0020") << 0x0020u << false;
        QTest::newRow("SC_MOVE") << 0xF010u << false;
        QTest::newRow("SC_MINIMIZE") << 0xF020u << false;
    }
    void systemCommands() {
        QFETCH(uint, id);
        QFETCH(bool, opensInfo);
        // The closer answers any modal box with Escape, and its classNames list is compared below,
        // so an empty list means that no box opened.
        dlgtest::ModalCloser closer([](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });
        m_dlg->OnSysCommand(id, 0);
        QCOMPARE(closer.classNames, opensInfo ? QStringList{"CInfoDlg"} : QStringList{});
        // Only the minimise row expects the dialog minimised; every other command, including the
        // info ones, must leave the window state alone.
        QCOMPARE(m_dlg->isMinimized(), id == 0xF020u);
    }

    void closeCommandEndsTheDialog() {
        int code = 0;
        // The result is taken from the finished signal, which is how the test sees that SC_CLOSE
        // ended the dialog with IDCANCEL and did not merely hide it.
        connect(m_dlg.get(), &QDialog::finished, this, [&](int result) { code = result; });
        m_dlg->OnSysCommand(SC_CLOSE, 0);
        QVERIFY(!m_dlg->isVisible());
        QCOMPARE(code, IDCANCEL);
    }

    // The box opens as often as asked, each time alike, and every usual way
    // of closing it ends it.
    void infoBoxOpensAgainAndAgain() {
        // Four ways to close: Escape, Return on whatever holds focus (that lambda does not use its
        // argument), a click on the box's IDOK control, and close() on the box itself.
        const std::function<void(QWidget*)> closers[] = {
            [](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); },
            [](QWidget* box) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                (void)box;
            },
            [](QWidget* box) { QTest::mouseClick(morvane::dlg::GetDlgItem(*box, IDOK), Qt::LeftButton); },
            [](QWidget* box) { box->close(); },
        };
        QList<QStringList> contents;
        for (const auto& close : closers) {
            dlgtest::ModalCloser closer(close);
            // inspect records the label texts of each open box, so the four openings can be
            // compared after the loop.
            closer.inspect = [&](QWidget* box) { contents << LabelTexts(box); };
            m_dlg->OnSysCommand(IDM_ABOUTBOX, 0);
            QCOMPARE(closer.classNames, QStringList{"CInfoDlg"});
        }
        // Four closes must give four lists; the first must hold exactly three non-empty labels,
        // the version line among them, and every later opening must match it.
        QCOMPARE(contents.size(), 4);
        QVERIFY(contents[0].contains("Morvane Version 1.0"));
        QCOMPARE(contents[0].size(), 3);
        for (const QStringList& c : contents) QCOMPARE(c, contents[0]);
        // Closing the box must not close the dialog behind it.
        QVERIFY(m_dlg->isVisible());
    }

    // The window menu's entry lives in the context menu and behind Ctrl+I;
    // both reach the info command.
    void infoCommandFromMenuAndKey() {
        QMenu* menu = m_dlg->GetSystemMenu();
        QVERIFY(menu);
        const QList<QAction*> actions = menu->actions();
        // The info entry is expected last, right after a separator, so the test takes the final
        // two actions instead of searching by text.
        QVERIFY(actions.size() >= 2);
        QVERIFY(actions[actions.size() - 2]->isSeparator());
        QAction* info = actions.last();
        QCOMPARE(info->text(), QString::fromUtf8("&Info \u00fcber Morvane..."));
        {
            dlgtest::ModalCloser closer([](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });
            info->trigger();
            QCOMPARE(closer.classNames, QStringList{"CInfoDlg"});
        }
        {
            dlgtest::ModalCloser closer([](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });
            // The dialog is made active again before the key click, because keyboard input goes to
            // the active window.
            QVERIFY(dlgtest::ShowActive(*m_dlg));
            QTest::keyClick(dlgtest::Control<QComboBox>(*m_dlg, IDC_ADDRESS), Qt::Key_I, Qt::ControlModifier);
            QCOMPARE(closer.classNames, QStringList{"CInfoDlg"});
        }
    }

    // F1 goes to the application, which answers with its help box.
    void helpKey() {
        // The application object is made here with its main window pointing at the dialog, so F1
        // pressed in the dialog can reach the application's handler.
        CMorvaneApp app;
        app.m_pMainWnd = m_dlg.get();
        dlgtest::ModalCloser closer([](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });
        QString title;
        closer.inspect = [&](QWidget* box) { title = box->windowTitle(); };
        QTest::keyClick(dlgtest::Control<QComboBox>(*m_dlg, IDC_COMMAND), Qt::Key_F1);
        // The help box is a plain QMessageBox rather than a CInfoDlg, and the dialog stays visible
        // after it closes.
        QCOMPARE(closer.classNames, QStringList{"QMessageBox"});
        QCOMPARE(title, QString("Hilfe zu Morvane"));
        QVERIFY(m_dlg->isVisible());
    }

    void minimisedIconPosition_data() {
        QTest::addColumn<QSize>("client");
        QTest::addColumn<QSize>("icon");
        QTest::addColumn<QPoint>("at");
        // The rows fit (client - icon + 1) / 2 on each axis: for 100 x 50 and a 32 x 32 icon, (100
        // - 32 + 1) / 2 = 34 and (50 - 32 + 1) / 2 = 9.
        QTest::newRow("100 x 50") << QSize(100, 50) << QSize(32, 32) << QPoint(34, 9);
        // The division truncates toward zero: -31 / 2 is -15.
        QTest::newRow("0 x 0") << QSize(0, 0) << QSize(32, 32) << QPoint(-15, -15);
        // Odd sizes show the rounding: (33 - 32 + 1) / 2 = 1, while (32 - 32 + 1) / 2 = 0.
        QTest::newRow("odd sizes") << QSize(33, 32) << QSize(32, 32) << QPoint(1, 0);
    }
    void minimisedIconPosition() {
        QFETCH(QSize, client);
        QFETCH(QSize, icon);
        QFETCH(QPoint, at);
        QCOMPARE(MinimizedIconPosition(client.width(), client.height(), icon.width(), icon.height()), at);
    }

    // Minimised, the dialog paints its icon at that place; shown, it paints
    // no icon.
    void minimisedDialogPaintsItsIcon() {
        // The size comes from the style's large icon metric and the place from the function tested
        // above, so the test follows whatever the style reports.
        const int size = m_dlg->style()->pixelMetric(QStyle::PM_LargeIconSize);
        const QPoint at = MinimizedIconPosition(m_dlg->width(), m_dlg->height(), size, size);
        const QImage icon = m_dlg->m_hIcon.pixmap(size, size).toImage();
        const QPoint probe(size / 2, size / 2);  // inside the card, never transparent
        const QColor iconColour = icon.pixelColor(probe);

        // The dialog's own painting, without the controls over it.
        const auto paint = [this] {
            QImage image(m_dlg->size(), QImage::Format_ARGB32);
            // Filling with white first gives a known colour under anything the dialog leaves
            // unpainted.
            image.fill(Qt::white);
            m_dlg->render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
            return image;
        };
        const QImage normal = paint();
        // The probe pixel must differ from the icon when the dialog is shown normally; otherwise
        // the minimised check below could pass with no icon drawn at all.
        QVERIFY(normal.pixelColor(at + probe) != iconColour);

        m_dlg->setWindowState(Qt::WindowMinimized);
        QVERIFY(m_dlg->isMinimized());
        const QImage minimised = paint();
        QCOMPARE(minimised.pixelColor(at + probe), iconColour);
        // The normal state is restored before the dialog is destroyed in cleanup.
        m_dlg->setWindowState(Qt::WindowNoState);
    }

    void reportTextKeepsItsLines_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("shown");
        // Reports put \n\r before the description and \r\n after each of its lines; the display
        // form keeps a single \n between lines and drops every \r and the trailing line end.
        QTest::newRow("with a description")
            << QByteArray("ERROR: 2: CRelayCard::Init : CreateFile.\n\rNo such file or directory\r\n")
            << "ERROR: 2: CRelayCard::Init : CreateFile.\nNo such file or directory";
        // With an empty description both line ends go, and the text ends at the location's period.
        QTest::newRow("no description") << QByteArray("ERROR: 0: CRelayCard::CheckResponse : ERROR - SETUP.\n\r\r\n")
                                        << "ERROR: 0: CRelayCard::CheckResponse : ERROR - SETUP.";
        QTest::newRow("long description") << QByteArray("ERROR: 5: X : Y.\n\rfirst line\r\nsecond line\r\n")
                                          << "ERROR: 5: X : Y.\nfirst line\nsecond line";
    }
    void reportTextKeepsItsLines() {
        QFETCH(QByteArray, text);
        QFETCH(QString, shown);
        QCOMPARE(ReportTextForDisplay(text.constData()), shown);
    }

    // The application's box for the driver's reports: the given caption,
    // the critical icon, one OK button, modal to the whole program.
    void reportBox() {
        // Every value starts at something the box should not show, so a box that never appears
        // fails each of the compares below.
        QString caption, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        Qt::WindowModality modality = Qt::NonModal;
        Qt::CursorShape cursor = Qt::BlankCursor;
        dlgtest::ModalCloser closer([](QWidget* box) {
            QTest::mouseClick(static_cast<QMessageBox*>(box)->button(QMessageBox::Ok), Qt::LeftButton);
        });
        closer.inspect = [&](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box);
            caption = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            modality = box->windowModality();
            // The cursor is sampled while the box is open: the shape of the override cursor, or
            // BlankCursor when none is set.
            cursor = QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::BlankCursor;
        };
        // A wait cursor is set first, so the test can check that the box shows the arrow while
        // open and that the wait cursor is back in place after it closes.
        QApplication::setOverrideCursor(Qt::WaitCursor);  // as in an exchange
        const int result =
            ShowReportBox("ERROR: 5: CRelayCard::Init : SetCommState.\n\rInput/output error\r\n", "MyErrorMessage");
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
        QApplication::restoreOverrideCursor();
        // Clicking OK makes ShowReportBox return 1.
        QCOMPARE(result, 1);
        QCOMPARE(closer.classNames, QStringList{"QMessageBox"});
        QCOMPARE(caption, QString("MyErrorMessage"));
        QCOMPARE(text, QString("ERROR: 5: CRelayCard::Init : SetCommState.\nInput/output error"));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(modality, Qt::ApplicationModal);
        QCOMPARE(cursor, Qt::ArrowCursor);
    }

private:
    // m_reports is declared before m_dlg, so even without cleanup the members would be destroyed
    // with the dialog first.
    std::unique_ptr<dlgtest::ReportRecorder> m_reports;
    std::unique_ptr<CMorvaneDlg> m_dlg;
};

// QTEST_MAIN supplies main, which runs every private slot as a test with init before it and
// cleanup after it.
QTEST_MAIN(WindowChromeTest)
#include "window_chrome_test.moc"
