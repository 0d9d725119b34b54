/*
 * A non-modal window showing the shared frame history in a table bound directly to the model, with
 * a note line and copy, save and close buttons below. The constructor builds the table first, then
 * the note and buttons, then connects to the model's signals. After that, the view scrolls to new
 * rows only if it was at the end, and the note's counts refresh on every insert and removal.
 * Copying goes through the model's RowsAsText, whether from the button, Ctrl+C or the context
 * menu. Saving goes through a file dialog and SaveCsv.
 */
#include "HistoryWnd.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>

#include "FrameHistory.h"

namespace {

// German grouping, e.g. 100000 becomes "100.000".
QString Number(qint64 n) { return QLocale(QLocale::German).toString(n); }

// A column as wide as its longest usual text.
int SampleWidth(const QFontMetrics& fm, const char* sample) {
    // The 16 pixels leave room for cell padding and the grid line.
    return fm.horizontalAdvance(QString::fromUtf8(sample)) + 16;
}

}  // namespace

CHistoryWnd::CHistoryWnd(CFrameHistory& history, QWidget* pOwner) : QDialog(pOwner), m_History(history) {
    // A window of its own beside the main dialog, not a box over it: it may
    // stay open while the operator goes on sending.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Verlauf"));
    setModal(false);

    // The table must exist before BuildButtons installs the event filter on it and before
    // FollowHistory reads its scroll bar and selection model.
    BuildTable();
    m_pNote = new QLabel(this);
    m_pNote->setObjectName(QStringLiteral("historyNote"));
    m_pNote->setWordWrap(true);
    QHBoxLayout* buttons = BuildButtons();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_pTable, 1);
    layout->addWidget(m_pNote);
    layout->addLayout(buttons);

    // FollowHistory also needs m_pCopy, which BuildButtons has just created.
    FollowHistory();
    FitToColumns();
    UpdateNote();
    // Opens at the newest rows, matching m_bAtEnd's initial true.
    m_pTable->scrollToBottom();
}

void CHistoryWnd::BuildTable() {
    m_pTable = new QTableView(this);
    m_pTable->setObjectName(QStringLiteral("historyTable"));
    // The view reads the history directly; the window owns neither the history nor its rows.
    m_pTable->setModel(&m_History);
    m_pTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_pTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_pTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab leaves the table, as it leaves every other control.
    m_pTable->setTabKeyNavigation(false);
    m_pTable->setWordWrap(false);
    m_pTable->setShowGrid(true);
    m_pTable->verticalHeader()->hide();
    m_pTable->verticalHeader()->setDefaultSectionSize(QFontMetrics(m_pTable->font()).height() + 4);
    // The verdict column gets no fixed width; it takes whatever space is left.
    m_pTable->horizontalHeader()->setStretchLastSection(true);
    // Headers are not clickable, so there is no sorting and rows stay in history order.
    m_pTable->horizontalHeader()->setSectionsClickable(false);
    const QFontMetrics fm(m_pTable->font());
    m_pTable->setColumnWidth(CFrameHistory::ColExchange, SampleWidth(fm, "Austausch"));
    m_pTable->setColumnWidth(CFrameHistory::ColTime, SampleWidth(fm, "00:00:00.000"));
    m_pTable->setColumnWidth(CFrameHistory::ColDirection, SampleWidth(fm, "nicht gesendet"));
    m_pTable->setColumnWidth(CFrameHistory::ColHex, SampleWidth(fm, "00 00 00 00"));
    m_pTable->setColumnWidth(CFrameHistory::ColDecimal, SampleWidth(fm, "000 000 000 000"));
    m_pTable->setColumnWidth(CFrameHistory::ColCommand, SampleWidth(fm, "Antwort auf GET_OPTION"));
}

QHBoxLayout* CHistoryWnd::BuildButtons() {
    m_pCopy = new QPushButton(QStringLiteral("&Kopieren"), this);
    auto* save = new QPushButton(QStringLiteral("Als CSV &speichern..."), this);
    auto* close = new QPushButton(QStringLiteral("Schließen"), this);
    // With autoDefault off, Enter in the window presses none of the buttons.
    m_pCopy->setAutoDefault(false);
    save->setAutoDefault(false);
    close->setAutoDefault(false);
    connect(m_pCopy, &QPushButton::clicked, this, [this] { OnCopy(); });
    connect(save, &QPushButton::clicked, this, [this] { OnSaveCsv(); });
    // Closing only hides the window, so its position, selection and scroll state survive until it
    // is shown again.
    connect(close, &QPushButton::clicked, this, [this] { hide(); });

    // The table would copy its current cell alone on Ctrl+C; the window
    // copies the selected rows whole.
    m_pTable->installEventFilter(this);
    auto* saveAction = new QAction(QStringLiteral("Als CSV speichern..."), this);
    // A window-wide action, so Ctrl+S works whichever child has focus.
    saveAction->setShortcut(QKeySequence::Save);
    saveAction->setShortcutContext(Qt::WindowShortcut);
    connect(saveAction, &QAction::triggered, this, [this] { OnSaveCsv(); });
    addAction(saveAction);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_pCopy);
    buttons->addWidget(save);
    buttons->addStretch(1);
    buttons->addWidget(close);
    return buttons;
}

void CHistoryWnd::FollowHistory() {
    // New rows are followed while the table shows the end, and left alone
    // while the operator reads further up.
    connect(&m_History, &QAbstractItemModel::rowsAboutToBeInserted, this, [this] {
        const QScrollBar* bar = m_pTable->verticalScrollBar();
        // Read before the insert, while the maximum still reflects the old rows; afterwards the
        // maximum has grown and the check would fail.
        m_bAtEnd = bar->value() >= bar->maximum();
    });
    connect(&m_History, &QAbstractItemModel::rowsInserted, this, [this] {
        FollowNewRows();
        UpdateNote();
    });
    // Dropping the oldest rows changes the counts in the note.
    connect(&m_History, &QAbstractItemModel::rowsRemoved, this, [this] { UpdateNote(); });
    connect(m_pTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { m_pCopy->setEnabled(!SelectedRows().isEmpty()); });
    // Nothing is selected yet, so Copy starts disabled.
    m_pCopy->setEnabled(false);
}

void CHistoryWnd::FitToColumns() {
    // Wide enough for every column and a verdict of the usual length.
    const QFontMetrics fm(m_pTable->font());
    // The other columns have fixed widths; the stretched verdict column gets the width of a
    // typical verdict.
    int columns = SampleWidth(fm, "abgewiesen: Prüfsumme falsch");
    for (int c = 0; c < CFrameHistory::ColVerdict; ++c) columns += m_pTable->columnWidth(c);
    // Adds the scroll bar, the frames and 24 pixels of margin; the height is 28 text lines.
    resize(columns + m_pTable->verticalScrollBar()->sizeHint().width() + 4 * m_pTable->frameWidth() + 24,
           fm.height() * 28);
}

QList<int> CHistoryWnd::SelectedRows() const {
    QList<int> rows;
    // selectedRows gives one index per fully selected row; sorting puts them in table order.
    for (const QModelIndex& i : m_pTable->selectionModel()->selectedRows()) rows << i.row();
    std::sort(rows.begin(), rows.end());
    return rows;
}

void CHistoryWnd::OnCopy() {
    const QList<int> rows = SelectedRows();
    if (rows.isEmpty()) return;
    QApplication::clipboard()->setText(m_History.RowsAsText(rows));
}

void CHistoryWnd::OnSaveCsv() {
    QFileDialog dialog(this, QStringLiteral("Verlauf als CSV speichern"));
    dialog.setObjectName(QStringLiteral("saveCsvDialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({QStringLiteral("CSV-Dateien (*.csv)"), QStringLiteral("Alle Dateien (*)")});
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    // Starts in the home folder with a name stamped yyyyMMdd-HHmmss, so saves in different seconds
    // do not overwrite each other.
    dialog.setDirectory(QDir::homePath());
    dialog.selectFile(QStringLiteral("morvane-verlauf-%1.csv")
                          .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    // Cancelling the dialog does nothing.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
    const QString path = dialog.selectedFiles().constFirst();
    QString error;
    // A failed save shows the native path and the reason; a successful one is silent.
    if (!m_History.SaveCsv(path, &error)) {
        QMessageBox::critical(this, windowTitle(),
                              QStringLiteral("Der Verlauf konnte nicht gespeichert werden.\n%1\n%2")
                                  .arg(QDir::toNativeSeparators(path), error));
    }
}

bool CHistoryWnd::eventFilter(QObject* watched, QEvent* event) {
    // ShortcutOverride is accepted so that Ctrl+C reaches the filter as a key press instead of
    // being taken as a shortcut. The copy itself runs only on KeyPress, so it happens once.
    if (watched == m_pTable && (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy)) {
            if (event->type() == QEvent::KeyPress) OnCopy();
            event->accept();
            return true;
        }
    }
    // Every other event gets the default handling.
    return QDialog::eventFilter(watched, event);
}

void CHistoryWnd::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copy = menu.addAction(QStringLiteral("Kopieren"), this, [this] { OnCopy(); });
    // The shortcuts here only show in the menu the keys that do the same thing elsewhere.
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(!SelectedRows().isEmpty());
    menu.addAction(QStringLiteral("Alles auswählen"), m_pTable, [this] { m_pTable->selectAll(); })
        ->setShortcut(QKeySequence::SelectAll);
    menu.addSeparator();
    menu.addAction(QStringLiteral("Als CSV speichern..."), this, [this] { OnSaveCsv(); })
        ->setShortcut(QKeySequence::Save);
    // Blocks until the menu closes; the menu and its actions are destroyed on return.
    menu.exec(event->globalPos());
}

void CHistoryWnd::UpdateNote() {
    QString note = QStringLiteral("%1 Zeilen aus %2 Austauschen; der Verlauf behält höchstens %3 Zeilen.")
                       .arg(Number(m_History.rowCount()), Number(m_History.Exchanges()), Number(m_History.Limit()));
    // The sentence about removed rows appears only once something has been dropped.
    if (m_History.DroppedRows() > 0) {
        note += QStringLiteral(" Die ältesten %1 Zeilen sind schon entfernt.").arg(Number(m_History.DroppedRows()));
    }
    m_pNote->setText(note);
}

void CHistoryWnd::FollowNewRows() {
    // m_bAtEnd was set just before the insert, by the rowsAboutToBeInserted handler.
    if (m_bAtEnd) m_pTable->scrollToBottom();
}
