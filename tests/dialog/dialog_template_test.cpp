// The two dialogs as built from their templates: every control's id, kind,
// text, place in the order and geometry, checked against the layout the
// operator is meant to see, written out here independently of the template
// data.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include "DialogFixture.h"
#include "DialogTemplate.h"
#include "InfoDlg.h"
#include "MorvaneDlg.h"

using dlgtest::Control;
using morvane::dlg::DialogUnits;

namespace {

// One expected control in template order: its controlId, with -1 for controls without an id, the
// exact Qt class name, its text (nullptr: not checked), its rectangle in dialog units, and whether
// it takes focus.
struct Expected {
    int id;
    const char* kind;  // Qt class
    const char* text;
    int x, y, cx, cy;
    bool tabStop;
};

// Twenty-three controls in the order the dialog lists them; Sende Rahmen comes first and the frame
// list is the last tab stop, so Tab from the list wraps to Sende Rahmen and Shift+Tab reaches
// Abbrechen, the nearest earlier tab stop.
const Expected kMain[] = {
    {1012, "QPushButton", "Sende Rahmen", 129, 44, 105, 14, true},
    {1000, "QComboBox", "", 15, 22, 77, 84, true},
    {1001, "QComboBox", "", 129, 22, 77, 67, true},
    {1002, "QLineEdit", nullptr, 243, 22, 77, 12, true},
    {1003, "QLineEdit", nullptr, 357, 22, 77, 12, true},
    {1004, "QCheckBox", "", 255, 58, 8, 8, true},
    {1005, "QCheckBox", "", 270, 58, 8, 8, true},
    {1006, "QCheckBox", "", 285, 58, 8, 8, true},
    {1007, "QCheckBox", "", 300, 58, 8, 8, true},
    {1008, "QCheckBox", "", 315, 58, 8, 8, true},
    {1009, "QCheckBox", "", 330, 58, 8, 8, true},
    {1010, "QCheckBox", "", 345, 58, 8, 8, true},
    {1011, "QCheckBox", "", 360, 58, 8, 8, true},
    {1, "QPushButton", "Beenden", 7, 226, 50, 16, true},
    {2, "QPushButton", "Abbrechen", 75, 226, 50, 16, true},
    {-1, "QLabel", "Byte 0 - Kommando", 15, 7, 75, 8, false},
    {-1, "QLabel", "Byte 1 - Kartenadresse", 129, 7, 75, 8, false},
    {-1, "QLabel", "Byte 2 - Daten", 243, 7, 75, 8, false},
    {-1, "QLabel", "Byte 3 - Pr\u00fcfsumme", 357, 7, 75, 8, false},
    {-1, "QGroupBox", "Datenbits 8 - 1", 240, 44, 144, 34, false},
    {-1, "QGroupBox", "Kommunikationsrahmen", 127, 89, 305, 153, false},
    {1014, "QLabel", "keine Aktion (NOP)", 15, 44, 108, 37, false},
    {1016, "QTableWidget", "", 136, 102, 287, 132, true},
};

// The info box's five controls; the empty-text label is the icon, checked as 32 x 32 pixels
// whatever its 21 x 20 template size, and OK is the only tab stop.
const Expected kInfo[] = {
    {-1, "QLabel", "", 11, 18, 21, 20, false},
    {-1, "QLabel", "Morvane Version 1.0", 40, 12, 119, 8, false},
    {-1, "QLabel", nullptr, 40, 30, 119, 8, false},  // our own notice
    {1, "QPushButton", "OK", 178, 7, 50, 16, true},
    {-1, "QLabel", nullptr, 40, 48, 78, 8, false},  // our own contact line
};

// QAbstractButton covers both check boxes and push buttons; combo boxes and tables give an empty
// string, which their empty-text rows expect.
QString TextOf(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    return QString();
}

// Compares the built controls with the expected rows. Every control keeps
// its corner where the template puts it; the size is the template's too,
// except where a kind needs its own: a closed drop-down list is one line
// high (its template height counts the list), an indicator-only check box
// is at least as large as the style draws it, a one-line label at least as
// wide as its text.
void CheckControls(QWidget& dialog, const std::vector<QWidget*>& controls, std::span<const Expected> rows) {
    // Dialog units come from the dialog's own font, so the expected pixels follow whatever font
    // the dialog ended with.
    const DialogUnits du = DialogUnits::ForFont(dialog.font());
    // Equal counts let row i pair with control i; a missing or extra control fails here rather
    // than shifting every later comparison.
    QCOMPARE(controls.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Expected& e = rows[i];
        QWidget* w = controls[i];
        const QByteArray where = QByteArray("control ") + QByteArray::number(int(i + 1));
        QVERIFY2(w->property("controlId").toInt() == e.id, where);
        // The exact class name is compared, so a subclass of the expected kind fails.
        QVERIFY2(QByteArray(w->metaObject()->className()) == e.kind, where + " is " + w->metaObject()->className());
        if (e.text) QCOMPARE(TextOf(w), QString::fromUtf8(e.text));
        const QRect want = du.ToPixels(e.x, e.y, e.cx, e.cy);
        QVERIFY2(w->pos() == want.topLeft(), where);
        const QByteArray kind = e.kind;
        if (kind == "QComboBox") {
            // A closed combo box must be strictly lower than its template height and exactly as
            // wide.
            QVERIFY2(w->height() < want.height() && w->width() == want.width(), where);
        } else if (kind == "QCheckBox") {
            QVERIFY2(w->width() >= want.width() && w->height() >= want.height(), where);
        } else if (kind == "QLabel" && e.cy == 8) {
            // Rows of height 8 are one-line labels; the icon row, 20 high, is tested by the next
            // branch.
            QVERIFY2(w->height() == want.height() && w->width() >= want.width(), where);
        } else if (kind == "QLabel" && e.text && !*e.text) {
            QVERIFY2(w->size() == QSize(32, 32), where);  // the icon
        } else {
            QVERIFY2(w->size() == want.size(), where);
        }
        // A control counts as a tab stop when its focus policy is anything but NoFocus.
        QVERIFY2((w->focusPolicy() != Qt::NoFocus) == e.tabStop, where);
    }
    // Tab moves through the tab stops in template order and wraps round.
    std::vector<QWidget*> stops;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].tabStop) stops.push_back(controls[i]);
    std::vector<QWidget*> chain;
    // The walk starts at the first tab stop and follows the focus chain, keeping each tab stop it
    // meets; the guard ends it after 1000 steps if the chain never reaches them all.
    QWidget* w = stops.front();
    for (int guard = 0; guard < 1000 && chain.size() < stops.size(); ++guard, w = w->nextInFocusChain())
        if (std::find(stops.begin(), stops.end(), w) != stops.end()) chain.push_back(w);
    // A stop met out of order, or met twice before all are met, makes the two lists differ.
    QVERIFY(chain == stops);
}

}  // namespace

class DialogTemplateTest : public QObject {
    Q_OBJECT

private slots:
    void dialogUnitsFollowTheFont_data() {
        QTest::addColumn<int>("baseX");
        QTest::addColumn<int>("baseY");
        QTest::addColumn<QRect>("dialogUnits");
        QTest::addColumn<QRect>("pixels");
        // The classic 8-point dialog font at 96 dpi, base units 6 x 13.
        QTest::newRow("main dialog") << 6 << 13 << QRect(0, 0, 448, 251) << QRect(0, 0, 672, 408);
        // x is scaled by baseX / 4 and y by baseY / 8, each value on its own and rounded: 129 * 6
        // / 4 = 193.5 gives 194, 44 * 13 / 8 = 71.5 gives 72, 105 * 6 / 4 = 157.5 gives 158, 14 *
        // 13 / 8 = 22.75 gives 23; the width is not the converted right edge 351 minus 194, which
        // would be 157.
        QTest::newRow("send button") << 6 << 13 << QRect(129, 44, 105, 14) << QRect(194, 72, 158, 23);
        // A larger desktop font scales every place alike.
        QTest::newRow("send button, large font") << 9 << 20 << QRect(129, 44, 105, 14) << QRect(290, 110, 236, 35);
        // Base 9 x 20 gives 129 * 9 / 4 = 290.25 as 290 and 105 * 9 / 4 = 236.25 as 236; base 7 x
        // 16 converts exactly, 360 * 7 / 4 = 630, 58 * 16 / 8 = 116, 8 * 7 / 4 = 14.
        QTest::newRow("check box 1011") << 7 << 16 << QRect(360, 58, 8, 8) << QRect(630, 116, 14, 16);
    }
    void dialogUnitsFollowTheFont() {
        QFETCH(int, baseX);
        QFETCH(int, baseY);
        QFETCH(QRect, dialogUnits);
        QFETCH(QRect, pixels);
        const DialogUnits du{baseX, baseY};
        QCOMPARE(du.ToPixels(dialogUnits.x(), dialogUnits.y(), dialogUnits.width(), dialogUnits.height()), pixels);
    }

    void baseUnitsComeFromTheDialogFont() {
        QFont small = morvane::dlg::DialogFont();
        small.setPixelSize(12);
        QFont large = small;
        large.setPixelSize(24);
        const DialogUnits a = DialogUnits::ForFont(small);
        const DialogUnits b = DialogUnits::ForFont(large);
        // Exact base units are not asserted, only that they are positive, that a 12-pixel font
        // gives a base height of at least 12, and that both grow with the font.
        QVERIFY(a.baseX > 0 && a.baseY >= 12);
        QVERIFY(b.baseX > a.baseX && b.baseY > a.baseY);
    }

    void mainDialogMatchesItsLayout() {
        dlgtest::ReportRecorder reports;
        CMorvaneDlg dlg(nullptr, "/nonexistent/port");
        dlg.Create();
        QCOMPARE(dlg.windowTitle(), QString("Morvane"));
        const DialogUnits du = DialogUnits::ForFont(dlg.font());
        // At base 6 x 13 this is 448 * 6 / 4 = 672 by 251 * 13 / 8 = 407.875, rounded to 408;
        // equal minimum and maximum sizes fix the window.
        QCOMPARE(dlg.size(), QSize(du.ToPixelsX(448), du.ToPixelsY(251)));
        QCOMPARE(dlg.minimumSize(), dlg.maximumSize());
        CheckControls(dlg, dlg.Controls(), kMain);
        QVERIFY(!(dlg.windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    }

    void mainDialogStylesMapToQt() {
        dlgtest::ReportRecorder reports;
        CMorvaneDlg dlg(nullptr, "/nonexistent/port");
        dlg.Create();
        for (int id : {IDC_DATA, IDC_CHECKSUM}) QVERIFY(Control<QLineEdit>(dlg, id)->isReadOnly());
        for (int id : {IDC_COMMAND, IDC_ADDRESS}) {
            QComboBox* combo = Control<QComboBox>(dlg, id);
            // The lists are editable, but NoInsert keeps typed text from becoming an entry.
            QVERIFY(combo->isEditable());
            QCOMPARE(combo->insertPolicy(), QComboBox::NoInsert);
        }
        auto* send = qobject_cast<QPushButton*>(morvane::dlg::GetDlgItem(dlg, 1012));
        // Sende Rahmen is the default button, so Enter presses it from controls that are not
        // buttons; neither Beenden nor Abbrechen may be default.
        QVERIFY(send->isDefault());
        for (int id : {1, 2}) QVERIFY(!qobject_cast<QPushButton*>(morvane::dlg::GetDlgItem(dlg, id))->isDefault());
        for (int id = IDC_BIT8; id <= IDC_BIT1; ++id) {
            QCheckBox* box = Control<QCheckBox>(dlg, id);
            QVERIFY(box->text().isEmpty() && box->isCheckable());
        }
        QTableWidget* list = Control<QTableWidget>(dlg, IDC_FRAMES);
        QVERIFY(list->showGrid());
        QCOMPARE(list->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(list->selectionBehavior(), QAbstractItemView::SelectRows);
        QVERIFY(!list->isSortingEnabled());
        // Sorting is off and the header cannot be clicked, so rows stay in the order the frames
        // came.
        QVERIFY(!list->horizontalHeader()->sectionsClickable());
        QVERIFY(list->verticalHeader()->isHidden());
        const char* headings[] = {"Kommando", "Kartenadresse", "Daten", "Pr\u00fcfsumme"};
        QCOMPARE(list->columnCount(), 4);
        for (int c = 0; c < 4; ++c) {
            QCOMPARE(list->horizontalHeaderItem(c)->text(), QString::fromUtf8(headings[c]));
            QCOMPARE(list->horizontalHeaderItem(c)->textAlignment() & Qt::AlignHorizontal_Mask, int(Qt::AlignLeft));
            // Each column is a fixed 100 pixels, not a width in dialog units.
            QCOMPARE(list->columnWidth(c), 100);
        }
        // Group boxes let clicks through to the boxes they frame.
        for (QGroupBox* g : dlg.findChildren<QGroupBox*>()) QVERIFY(g->testAttribute(Qt::WA_TransparentForMouseEvents));
    }

    // Tab and Shift+Tab, pressed on the frame list, leave it for the next
    // and the previous tab stop in template order (the list is the last, so
    // Tab goes round to "Sende Rahmen"), wherever its current cell is. The
    // keyboard sends Shift+Tab as Backtab with Shift held.
    void tabLeavesTheFrameList_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<int>("row");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("focusId");
        // focusId is where focus must land: 1012, Sende Rahmen, after Tab and 2, Abbrechen, after
        // Shift+Tab.
        QTest::newRow("Tab, first cell") << int(Qt::Key_Tab) << int(Qt::NoModifier) << 0 << 0 << 1012;
        QTest::newRow("Tab, inner cell") << int(Qt::Key_Tab) << int(Qt::NoModifier) << 1 << 2 << 1012;
        QTest::newRow("Tab, last cell") << int(Qt::Key_Tab) << int(Qt::NoModifier) << -1 << 3 << 1012;
        QTest::newRow("Shift+Tab, first cell") << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << 0 << 0 << 2;
        QTest::newRow("Shift+Tab, inner cell") << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << 1 << 2 << 2;
        // Key_Tab with Shift held must act as Backtab does.
        QTest::newRow("Tab with Shift, inner cell") << int(Qt::Key_Tab) << int(Qt::ShiftModifier) << 1 << 2 << 2;
    }
    void tabLeavesTheFrameList() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(int, row);
        QFETCH(int, column);
        QFETCH(int, focusId);
        dlgtest::Bench b;
        QVERIFY(b.OpenOnChain(3));
        QTableWidget* list = Control<QTableWidget>(*b.dlg, IDC_FRAMES);
        QCOMPARE(list->rowCount(), 5);  // SETUP, three answers, SETUP passed back
        list->setFocus();
        // Row -1 stands for the last row; the current cell varies so that leaving the list cannot
        // depend on the cell's place.
        list->setCurrentCell(row < 0 ? list->rowCount() - 1 : row, column);
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(list));
        QTest::keyClick(list, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(QApplication::focusWidget(), morvane::dlg::GetDlgItem(*b.dlg, focusId));
        QCOMPARE(b.reports.Locations(), QStringList{});
    }

    void infoBoxMatchesItsLayout() {
        CInfoDlg info;
        std::vector<QWidget*> controls;
        // Escape is pressed on the modal box once it appears, which ends DoModal.
        dlgtest::ModalCloser closer([](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });
        closer.inspect = [&](QWidget* box) {
            QCOMPARE(box, static_cast<QWidget*>(&info));
            QCOMPARE(box->windowTitle(), QString::fromUtf8("Info \u00fcber Morvane"));
            const DialogUnits du = DialogUnits::ForFont(box->font());
            // The box is 235 x 68 dialog units in its own font.
            QCOMPARE(box->size(), QSize(du.ToPixelsX(235), du.ToPixelsY(68)));
            // Only widgets carrying a controlId property are taken, so other children of the
            // dialog are left out; CheckControls then pairs them with kInfo by their order.
            for (QObject* o : box->children())
                if (auto* w = qobject_cast<QWidget*>(o); w && w->property("controlId").isValid()) controls.push_back(w);
            auto* ok = qobject_cast<QPushButton*>(morvane::dlg::GetDlgItem(*box, 1));
            QVERIFY(ok->isDefault());
            // OK is the default button and holds the focus when the box opens.
            QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(ok));
            auto* icon = qobject_cast<QLabel*>(controls.front());
            QVERIFY(icon && !icon->pixmap().isNull());
        };
        info.DoModal();
        // Exactly one modal box appeared, and it was the info dialog.
        QCOMPARE(closer.classNames, QStringList{"CInfoDlg"});
        CheckControls(info, controls, kInfo);
    }
};

QTEST_MAIN(DialogTemplateTest)
#include "dialog_template_test.moc"
