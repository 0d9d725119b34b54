#include "DialogTemplate.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTableWidget>
#include <algorithm>

#include "AppIcon.h"
#include "MfcShim.h"
#include "Resource.h"

namespace morvane::dlg {

namespace {

constexpr ControlTemplate kMainControls[] = {
    {IDC_SEND_FRAME, Kind::PushButton, "Sende Rahmen", 129, 44, 105, 14, DefPushButton | TabStop},
    {IDC_COMMAND, Kind::ComboBox, "", 15, 22, 77, 84, DropDown | VScroll | TabStop},
    {IDC_ADDRESS, Kind::ComboBox, "", 129, 22, 77, 67, DropDown | VScroll | TabStop},
    {IDC_DATA, Kind::Edit, "", 243, 22, 77, 12, ReadOnly | AutoHScroll | Border | TabStop},
    {IDC_CHECKSUM, Kind::Edit, "", 357, 22, 77, 12, ReadOnly | Number | AutoHScroll | Border | TabStop},
    {1004, Kind::CheckBox, "", 255, 58, 8, 8, AutoCheckBox | TabStop},
    {1005, Kind::CheckBox, "", 270, 58, 8, 8, AutoCheckBox | TabStop},
    {1006, Kind::CheckBox, "", 285, 58, 8, 8, AutoCheckBox | TabStop},
    {1007, Kind::CheckBox, "", 300, 58, 8, 8, AutoCheckBox | TabStop},
    {1008, Kind::CheckBox, "", 315, 58, 8, 8, AutoCheckBox | TabStop},
    {1009, Kind::CheckBox, "", 330, 58, 8, 8, AutoCheckBox | TabStop},
    {1010, Kind::CheckBox, "", 345, 58, 8, 8, AutoCheckBox | TabStop},
    {1011, Kind::CheckBox, "", 360, 58, 8, 8, AutoCheckBox | TabStop},
    {IDOK, Kind::PushButton, "Beenden", 7, 226, 50, 16, PushButtonStyle | TabStop},
    {IDCANCEL, Kind::PushButton, "Abbrechen", 75, 226, 50, 16, PushButtonStyle | TabStop},
    {IDC_STATIC, Kind::Static, "Byte 0 - Kommando", 15, 7, 75, 8, Left | Group},
    {IDC_STATIC, Kind::Static, "Byte 1 - Kartenadresse", 129, 7, 75, 8, Left | Group},
    {IDC_STATIC, Kind::Static, "Byte 2 - Daten", 243, 7, 75, 8, Left | Group},
    {IDC_STATIC, Kind::Static, "Byte 3 - Prüfsumme", 357, 7, 75, 8, Left | Group},
    {IDC_STATIC, Kind::GroupBox, "Datenbits 8 - 1", 240, 44, 144, 34, GroupBoxStyle},
    {IDC_STATIC, Kind::GroupBox, "Kommunikationsrahmen", 127, 89, 305, 153, GroupBoxStyle},
    {IDC_DESCRIPTION, Kind::Static, "keine Aktion (NOP)", 15, 44, 108, 37, Left | Sunken | Group | ClientEdge},
    {IDC_FRAMES, Kind::ListView, "", 136, 102, 287, 132,
     Report | AlignLeft | NoSortHeader | Border | TabStop | ClientEdge},
};

constexpr ControlTemplate kInfoControls[] = {
    {IDC_STATIC, Kind::Icon, "128", 11, 18, 21, 20, IconStyle},
    {IDC_STATIC, Kind::Static, "Morvane Version 1.0", 40, 12, 119, 8, Left | NoPrefix | Group},
    {IDC_STATIC, Kind::Static, "(C) 2026 Morvane-Projekt", 40, 30, 119, 8, Left | Group},
    {IDOK, Kind::PushButton, "OK", 178, 7, 50, 16, DefPushButton | Group | TabStop},
    {IDC_STATIC, Kind::Static, "Repo: morvane.git", 40, 48, 78, 8, Left | Group},
};

constexpr DialogTemplate kMainDialog{IDD_MORVANE_DIALOG, "Morvane", 448, 251, kMainControls};
constexpr DialogTemplate kInfoDialog{IDD_ABOUTBOX, "Info über Morvane", 235, 68, kInfoControls};

// The height of one line of text, in dialog units.
constexpr int kOneLine = 8;

// A drop-down combo box's template height includes its dropped list; the
// closed box is as high as the style needs for one line.
QWidget* MakeComboBox(QWidget* parent, const ControlTemplate& c, const DialogUnits& du) {
    auto* combo = new QComboBox(parent);
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert);
    // The operator may type into the edit part, but only a choice from the
    // list counts: without a completer and without the combo box's own
    // reaction to the end of editing, typed text never selects an entry.
    combo->setCompleter(nullptr);
    QObject::disconnect(combo->lineEdit(), &QLineEdit::editingFinished, combo, nullptr);
    const QRect r = du.ToPixels(c.x, c.y, c.cx, c.cy);
    const int closed = std::min(r.height(), combo->sizeHint().height());
    const int row = QFontMetrics(combo->font()).height() + 2;
    combo->setMaxVisibleItems(std::max(1, (r.height() - closed) / row));
    combo->setGeometry(r.x(), r.y(), r.width(), closed);
    return combo;
}

QWidget* MakeListView(QWidget* parent, const ControlTemplate& c) {
    auto* list = new QTableWidget(parent);
    list->setShowGrid(true);
    list->verticalHeader()->hide();
    list->verticalHeader()->setDefaultSectionSize(QFontMetrics(list->font()).height() + 4);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab and Shift+Tab leave the list for the next and the previous control,
    // as in every other control, instead of walking its cells for ever.
    list->setTabKeyNavigation(false);
    list->setSortingEnabled(false);
    list->setWordWrap(false);
    if (c.style & NoSortHeader) list->horizontalHeader()->setSectionsClickable(false);
    if (c.style & AlignLeft) list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list->horizontalHeader()->setHighlightSections(false);
    list->horizontalHeader()->setStretchLastSection(false);
    return list;
}

QWidget* MakeControl(QDialog& dialog, const ControlTemplate& c, const DialogUnits& du) {
    const QString text = QString::fromUtf8(c.text);
    QWidget* w = nullptr;
    switch (c.kind) {
    case Kind::PushButton: {
        auto* button = new QPushButton(text, &dialog);
        button->setDefault(c.style & DefPushButton);
        w = button;
        break;
    }
    case Kind::ComboBox: return MakeComboBox(&dialog, c, du);
    case Kind::Edit: {
        auto* edit = new QLineEdit(text, &dialog);
        edit->setReadOnly(c.style & ReadOnly);
        edit->setFrame(c.style & Border);
        if (c.style & Number) edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
        w = edit;
        break;
    }
    case Kind::CheckBox: {
        auto* box = new QCheckBox(text, &dialog);
        // Without text the box is its indicator alone; where the style draws
        // the indicator larger than the template's square, it keeps its
        // corner and grows.
        const QRect r = du.ToPixels(c.x, c.y, c.cx, c.cy);
        const QSize hint = box->sizeHint();
        box->setGeometry(r.x(), r.y(), std::max(r.width(), hint.width()), std::max(r.height(), hint.height()));
        return box;
    }
    case Kind::Static: {
        auto* label = new QLabel(text, &dialog);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        if (c.style & (Sunken | ClientEdge)) {
            label->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
            label->setMargin(2);
        }
        QRect r = du.ToPixels(c.x, c.y, c.cx, c.cy);
        if (c.cy > kOneLine) {
            label->setWordWrap(true);
        } else {
            // A one-line label keeps its text whole where the desktop's font
            // runs wider than the template's: it grows to the right.
            r.setWidth(std::max(r.width(), label->sizeHint().width()));
        }
        label->setGeometry(r);
        return label;
    }
    case Kind::Icon: {
        auto* label = new QLabel(&dialog);
        // The control takes the size of the icon, the large one of the system.
        const int size = 32;
        label->setPixmap(LoadIconResource(text.toInt()).pixmap(size, size));
        const QRect r = du.ToPixels(c.x, c.y, c.cx, c.cy);
        label->setGeometry(r.x(), r.y(), size, size);
        return label;
    }
    case Kind::GroupBox: {
        auto* group = new QGroupBox(text, &dialog);
        // A group box only frames the controls drawn over it; clicks go
        // through to them.
        group->setAttribute(Qt::WA_TransparentForMouseEvents);
        w = group;
        break;
    }
    case Kind::ListView: w = MakeListView(&dialog, c); break;
    }
    w->setGeometry(du.ToPixels(c.x, c.y, c.cx, c.cy));
    return w;
}

}  // namespace

const DialogTemplate& MainDialogTemplate() { return kMainDialog; }
const DialogTemplate& InfoDialogTemplate() { return kInfoDialog; }

DialogUnits DialogUnits::ForFont(const QFont& font) {
    // The average letter width as Windows measures it for dialog units: the
    // width of the 52 letters, averaged and rounded.
    const QFontMetrics fm(font);
    const int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return DialogUnits{(letters / 26 + 1) / 2, fm.height()};
}

int DialogUnits::ToPixelsX(int du) const { return (du * baseX + (du >= 0 ? 2 : -2)) / 4; }
int DialogUnits::ToPixelsY(int du) const { return (du * baseY + (du >= 0 ? 4 : -4)) / 8; }

QRect DialogUnits::ToPixels(int x, int y, int cx, int cy) const {
    return QRect(ToPixelsX(x), ToPixelsY(y), ToPixelsX(cx), ToPixelsY(cy));
}

QFont DialogFont() { return QFontDatabase::systemFont(QFontDatabase::GeneralFont); }

std::vector<QWidget*> BuildDialog(QDialog& dialog, const DialogTemplate& tmpl) {
    dialog.setFont(DialogFont());
    const DialogUnits du = DialogUnits::ForFont(dialog.font());
    dialog.setWindowTitle(QString::fromUtf8(tmpl.caption));
    dialog.setFixedSize(du.ToPixelsX(tmpl.cx), du.ToPixelsY(tmpl.cy));

    std::vector<QWidget*> controls;
    QWidget* lastTabStop = nullptr;
    for (const ControlTemplate& c : tmpl.controls) {
        QWidget* w = MakeControl(dialog, c, du);
        w->setProperty("controlId", c.id);
        if (c.style & TabStop) {
            w->setFocusPolicy(Qt::StrongFocus);
            if (lastTabStop) QWidget::setTabOrder(lastTabStop, w);
            lastTabStop = w;
        } else {
            w->setFocusPolicy(Qt::NoFocus);
        }
        controls.push_back(w);
    }
    // Group boxes stand behind the controls that they frame.
    for (QWidget* w : controls)
        if (qobject_cast<QGroupBox*>(w)) w->lower();
    return controls;
}

}  // namespace morvane::dlg
