#include "MorvaneDlg.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QTableWidget>
#include <cstdint>
#include <utility>

#include "AppIcon.h"
#include "DialogTemplate.h"
#include "Exchange.h"
#include "FrameHistory.h"
#include "HistoryWnd.h"
#include "InfoDlg.h"
#include "ProgramHelp.h"

namespace {

// The operator's descriptions of the commands (UTF-8), indexed by command
// code, as position i of the command list is command code i.
constexpr const char* kCommandDescriptions[kRelayCommandCount] = {
    "keine Aktion (NOP)",
    "Initialisierung",
    "Schaltzustände abfragen",
    "Relais schalten",
    "Optionen abfragen",
    "Optionen setzen",
    "Relais einschalten ohne Änderung der restlichen Ausgänge",
    "Relais ausschalten ohne Änderung der restlichen Ausgänge",
    "Wechseln des Schaltzustands ohne Änderung der restlichen Ausgänge",
};

constexpr const char* kColumnHeadings[] = {"Kommando", "Kartenadresse", "Daten", "Prüfsumme"};
constexpr int kColumnWidth = 100;

CMorvaneDlg::ErrorBoxHook& ErrorBox() {
    static CMorvaneDlg::ErrorBoxHook hook;
    return hook;
}

// Selects the first entry whose text begins with `text`, without regard to
// case, searching from the entry after `start` round to the top; notifies
// nothing, as the list's own selection message does.
void SelectString(QComboBox* combo, int start, const QString& text) {
    const int n = combo->count();
    for (int k = 1; k <= n; ++k) {
        const int i = (start + k) % n;
        if (combo->itemText(i).startsWith(text, Qt::CaseInsensitive)) {
            combo->setCurrentIndex(i);
            return;
        }
    }
}

// Runs `work` with the wait cursor showing.
template <class F>
auto WithWaitCursor(F work) {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    auto result = work();
    QApplication::restoreOverrideCursor();
    return result;
}

// The list's notification of a changed selection. The combo box's own
// signal comes for every choice, also when the operator picks the entry that
// the list already shows; such a choice changes nothing, so it notifies
// nothing. A selection the program makes notifies nothing either.
class SelectionChange : public QObject {
public:
    SelectionChange(QComboBox* combo, std::function<void()> handler) : QObject(combo), m_Handler(std::move(handler)) {
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { m_bChanged = true; });
        connect(combo, &QComboBox::activated, this, [this] {
            if (std::exchange(m_bChanged, false)) m_Handler();
        });
        // Each of the operator's ways to choose (the dropped list, a key, the
        // wheel) starts afresh, whatever the program selected before.
        combo->installEventFilter(this);
        combo->view()->parentWidget()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::KeyPress:
        case QEvent::Wheel: m_bChanged = false; break;
        default: break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_Handler;
    bool m_bChanged = false;
};

}  // namespace

QPoint MinimizedIconPosition(int clientWidth, int clientHeight, int iconWidth, int iconHeight) {
    const std::int32_t x = (clientWidth - iconWidth + 1) / 2;
    const std::int32_t y = (clientHeight - iconHeight + 1) / 2;
    return QPoint(x, y);
}

CMorvaneDlg::ErrorBoxHook CMorvaneDlg::SetErrorBoxHook(ErrorBoxHook hook) {
    ErrorBoxHook previous = std::move(ErrorBox());
    ErrorBox() = std::move(hook);
    return previous;
}

CMorvaneDlg::CMorvaneDlg(QWidget* pParent, std::string portName)
    : QDialog(pParent),
      m_hIcon(LoadIconResource(IDR_MAINFRAME)),
      m_PortName(std::move(portName)),
      m_pHistory(new CFrameHistory(this)) {
    // A frame with caption, window menu and close box; no minimise or
    // maximise box and no help button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
}

// The driver, a member, is destroyed after this body and before the base:
// it gives the port back once the window has gone.
CMorvaneDlg::~CMorvaneDlg() = default;

void CMorvaneDlg::Create() {
    if (!m_Controls.empty()) return;
    m_Controls = morvane::dlg::BuildDialog(*this, morvane::dlg::MainDialogTemplate());
    ConnectMessageMap();
    OnInitDialog();
    // The start-up leaves the keyboard focus on the first tab stop, the send
    // button.
    for (QWidget* w : m_Controls) {
        if (w->focusPolicy() != Qt::NoFocus) {
            w->setFocus();
            break;
        }
    }
}

int CMorvaneDlg::DoModal() {
    Create();
    const int result = exec();
    // The window goes now; the object, and with it the open port, lives on
    // until its owner destroys it.
    hide();
    destroy();
    return result;
}

void CMorvaneDlg::ConnectMessageMap() {
    using morvane::dlg::GetDlgItem;
    auto* command = qobject_cast<QComboBox*>(GetDlgItem(*this, IDC_COMMAND));
    auto* address = qobject_cast<QComboBox*>(GetDlgItem(*this, IDC_ADDRESS));
    new SelectionChange(command, [this] { OnSelchangeCommand(); });
    new SelectionChange(address, [this] { OnSelchangeAddress(); });
    for (int id = IDC_BIT8; id <= IDC_BIT1; ++id) {
        auto* box = qobject_cast<QCheckBox*>(GetDlgItem(*this, id));
        connect(box, &QCheckBox::clicked, this, [this, id] { OnBitClicked(id - IDC_BIT8); });
    }
    auto* send = qobject_cast<QPushButton*>(GetDlgItem(*this, IDC_SEND_FRAME));
    connect(send, &QPushButton::clicked, this, [this] { OnSendFrame(); });
    connect(qobject_cast<QPushButton*>(GetDlgItem(*this, IDOK)), &QPushButton::clicked, this, [this] { OnOK(); });
    connect(qobject_cast<QPushButton*>(GetDlgItem(*this, IDCANCEL)), &QPushButton::clicked, this,
            [this] { OnCancel(); });

    // F1 asks the application for help, whatever has the focus.
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, [] { ShowProgramHelp(); });
}

void CMorvaneDlg::DoDataExchange(CDataExchange* pDX) {
    DDX_Control(pDX, IDC_COMMAND, m_cbCommand);
    DDX_Control(pDX, IDC_DESCRIPTION, m_stDescription);
    DDX_Control(pDX, IDC_ADDRESS, m_cbAddress);
    for (int i = 0; i < 8; ++i) DDX_Control(pDX, IDC_BIT8 + i, m_chkBit[i]);
    DDX_Control(pDX, IDC_DATA, m_edData);
    DDX_Control(pDX, IDC_CHECKSUM, m_edChecksum);
    DDX_Control(pDX, IDC_FRAMES, m_lcFrames);
}

BOOL CMorvaneDlg::OnInitDialog() {
    CDataExchange bind{this, false};
    DoDataExchange(&bind);

    // The window manager's menu cannot be extended, so the info command has
    // its place in the dialog's context menu, and a shortcut of its own.
    m_pSysMenu = new QMenu(this);
    // The keys of the two windows work in each of the program's windows.
    const auto addWindow = [this](const QString& text, QKeyCombination key, void (CMorvaneDlg::*open)()) {
        QAction* action = m_pSysMenu->addAction(text);
        action->setShortcut(QKeySequence(key));
        action->setShortcutContext(Qt::WindowShortcut);
        addAction(action);
        connect(action, &QAction::triggered, this, open);
        m_WindowActions.push_back(action);
    };
    addWindow(QStringLiteral("&Verlauf..."), Qt::CTRL | Qt::Key_H, &CMorvaneDlg::OnHistory);
    addWindow(QStringLiteral("&Relaistafel..."), Qt::CTRL | Qt::Key_R, &CMorvaneDlg::OnRelayPanel);
    const QString about = QString::fromUtf8(LoadResourceString(IDS_ABOUTBOX));
    if (!about.isEmpty()) {
        m_pSysMenu->addSeparator();
        QAction* info = m_pSysMenu->addAction(about);
        info->setData(IDM_ABOUTBOX);
        info->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_I));
        info->setShortcutContext(Qt::WindowShortcut);
        addAction(info);
        connect(info, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX, 0); });
    }

    setWindowIcon(m_hIcon);

    {
        CExchangeWatch watch(m_RelayCard);
        WithWaitCursor([this] { return m_RelayCard.Init(m_PortName.c_str()); });
        // Init puts its SETUP frame into the write frame only when the port
        // is open and set, right before it sends it; otherwise nothing went
        // out and the history has nothing to add.
        if (m_RelayCard.GetWriteFrame() == RelayFrame{SETUP, 1, 0, 0}) m_pHistory->Append(watch.Finish(m_RelayCard));
    }

    for (std::size_t code = 0; code < kRelayCommandCount; ++code) {
        m_cbCommand->addItem(QString::fromUtf8(kRelayCommandNames[code]));
        m_Descriptions.append(QString::fromUtf8(kCommandDescriptions[code]));
    }
    SelectString(m_cbCommand, 0, QString::fromUtf8(RelayCommandName(NO_OPERATION)));
    m_RelayCard.SetWriteCommand(0);

    // Filled once: a later SETUP may move the highest address, this list stays.
    const int maxAddress = m_RelayCard.GetMaxAddress();
    for (int a = 0; a <= maxAddress; ++a) m_cbAddress->addItem(QString::number(a));
    SelectString(m_cbAddress, 0, QStringLiteral("0"));
    m_RelayCard.SetWriteAddress(0);

    m_edData->setText(QStringLiteral(" 0 0 0 0 0 0 0 0"));
    for (QCheckBox* box : m_chkBit) box->setChecked(false);
    m_RelayCard.SetWriteData(0);
    UpdateChecksum();

    m_lcFrames->setShowGrid(true);
    m_lcFrames->setColumnCount(4);
    for (int i = 0; i < 4; ++i) {
        auto* heading = new QTableWidgetItem(QString::fromUtf8(kColumnHeadings[i]));
        heading->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        m_lcFrames->setHorizontalHeaderItem(i, heading);
        m_lcFrames->setColumnWidth(i, kColumnWidth);
    }

    m_pFrameLog = m_RelayCard.GetFrameLog();
    RefreshFrameList();
    return 1;
}

void CMorvaneDlg::OnOK() {
    CDataExchange save{this, true};
    DoDataExchange(&save);
    done(IDOK);
}

void CMorvaneDlg::OnCancel() { done(IDCANCEL); }

// Esc and the close box come here.
void CMorvaneDlg::reject() { OnCancel(); }

QString CMorvaneDlg::FormatDataBits(BYTE value) const {
    QString text;
    unsigned v = value;
    for (unsigned divisor = 256; divisor != 1;) {
        divisor /= 2;
        text += (v / divisor != 0) ? QStringLiteral(" 1") : QStringLiteral(" 0");
        v %= divisor;
    }
    return text;
}

void CMorvaneDlg::UpdateChecksum() {
    const BYTE sum = m_RelayCard.GetWriteCommand() ^ m_RelayCard.GetWriteAddress() ^ m_RelayCard.GetWriteData();
    m_edChecksum->setText(QString::number(sum));
}

void CMorvaneDlg::RefreshFrameList() {
    m_lcFrames->setRowCount(0);
    int row = 0;
    for (const FrameNode* node = m_pFrameLog; node; node = node->pNext, ++row) {
        const RelayFrame& f = node->Frame;
        m_lcFrames->insertRow(row);
        m_lcFrames->setItem(row, 0, new QTableWidgetItem(QString::number(f.Command)));
        m_lcFrames->setItem(row, 1, new QTableWidgetItem(QString::number(f.Address)));
        m_lcFrames->setItem(row, 2, new QTableWidgetItem(FormatDataBits(f.Data)));
        m_lcFrames->setItem(row, 3, new QTableWidgetItem(QString::number(f.Checksum)));
        // A refused answer is always the last frame of its exchange.
        if (node != m_pFrameLog && !node->pNext && m_RelayCard.LastFrameRefused()) {
            const QString tip = QStringLiteral("Antwort abgewiesen: ") + RefusalReason(m_pFrameLog->Frame, f);
            for (int c = 0; c < 4; ++c) {
                QTableWidgetItem* item = m_lcFrames->item(row, c);
                item->setBackground(RefusedBackground());
                item->setForeground(RefusedForeground());
                item->setToolTip(tip);
            }
        }
    }
}

void CMorvaneDlg::OnSelchangeCommand() {
    const int p = m_cbCommand->currentIndex();
    if (p < 0 || p >= m_Descriptions.size()) {
        // Nothing has changed yet, and nothing does.
        ShowErrorBox(QStringLiteral("Ungültiges Argument: Die Kommandoposition %1 liegt nicht zwischen 0 und %2.")
                         .arg(p)
                         .arg(m_Descriptions.size() - 1));
        return;
    }
    m_stDescription->setText(m_Descriptions[p]);
    m_RelayCard.SetWriteCommand(static_cast<BYTE>(p));
    UpdateChecksum();
}

void CMorvaneDlg::OnSelchangeAddress() {
    const int p = m_cbAddress->currentIndex();
    // No selection (-1) becomes 255, which the driver refuses with its report.
    m_RelayCard.SetWriteAddress(static_cast<BYTE>(p));
    UpdateChecksum();
}

void CMorvaneDlg::OnBitClicked(int index) {
    const BYTE mask = static_cast<BYTE>(0x80u >> index);
    BYTE d = m_RelayCard.GetWriteData();
    if (m_chkBit[index]->isChecked())
        d |= mask;
    else
        d &= static_cast<BYTE>(~mask);
    m_RelayCard.SetWriteData(d);
    m_edData->setText(FormatDataBits(m_RelayCard.GetWriteData()));
    UpdateChecksum();
}

void CMorvaneDlg::OnSendFrame() {
    // SendWriteFrame sends nothing, and says nothing, when the command or
    // the address fails its check; then the history has nothing to add.
    const bool sends =
        m_RelayCard.GetWriteCommand() <= TOGGLE && m_RelayCard.GetWriteAddress() <= m_RelayCard.GetMaxAddress();
    CExchangeWatch watch(m_RelayCard);
    WithWaitCursor([this, sends] { return sends ? SendComposedFrame() : m_RelayCard.SendWriteFrame(); });
    RefreshFrameList();
    if (sends) m_pHistory->Append(watch.Finish(m_RelayCard));
}

// The composer's frame, read until the line is quiet. After an exchange
// that ended at its answers, frames a faulty chain sent late would be taken
// for answers to this one: the driver drops them, with its report, as it
// does before any exchange that ends at its answers, and the rest of the
// exchange is then read until the line is quiet, as always.
BOOL CMorvaneDlg::SendComposedFrame() {
    if (!m_bAnswersMayFollow || m_RelayCard.GetExchangeEnd() != CRelayCard::ExchangeEnd::QuietLine)
        return m_RelayCard.SendWriteFrame();
    m_bAnswersMayFollow = false;
    m_RelayCard.SetExchangeEnd(CRelayCard::ExchangeEnd::AnswersIn);
    BOOL ok = m_RelayCard.SendWriteFrame();
    m_RelayCard.SetExchangeEnd(CRelayCard::ExchangeEnd::QuietLine);
    // Ended by a quiet line, a refused answer or a failed read, the exchange
    // is over as the quiet read would have ended it.
    if (ok && OwedAnswersCame()) ok = m_RelayCard.ReadResponse();
    return ok;
}

// The frames the chain owes are in: for SETUP the SETUP frame passed back
// behind the cards' answers, for every other command the first answer.
bool CMorvaneDlg::OwedAnswersCame() {
    const FrameNode* log = m_RelayCard.GetFrameLog();
    if (log->pNext == nullptr) return false;
    return log->Frame.Command != SETUP || m_RelayCard.LastFrameNode()->Frame.Command == SETUP;
}

ExchangeRecord CMorvaneDlg::RunCardOperation(const std::function<void(CRelayCard&)>& operation,
                                             std::optional<CRelayCard::ExchangeEnd> end) {
    // A card operation replaces the whole write frame; the composer's frame
    // is put back afterwards, so that the composer still shows what "Sende
    // Rahmen" sends.
    const BYTE command = m_RelayCard.GetWriteCommand();
    const BYTE address = m_RelayCard.GetWriteAddress();
    const BYTE data = m_RelayCard.GetWriteData();
    const CRelayCard::ExchangeEnd kept = m_RelayCard.GetExchangeEnd();
    if (end) m_RelayCard.SetExchangeEnd(*end);
    ExchangeRecord exchange;
    {
        CExchangeWatch watch(m_RelayCard);
        WithWaitCursor([&] {
            operation(m_RelayCard);
            return 0;
        });
        exchange = watch.Finish(m_RelayCard);
    }
    m_RelayCard.SetExchangeEnd(kept);
    if (!exchange.refusedByChecks && m_RelayCard.GetExchangeEnd() == CRelayCard::ExchangeEnd::QuietLine)
        m_bAnswersMayFollow = end == CRelayCard::ExchangeEnd::AnswersIn;
    m_RelayCard.SetWriteCommand(command);
    if (address <= m_RelayCard.GetMaxAddress())
        m_RelayCard.SetWriteAddress(address);
    else
        SyncComposedAddress();
    m_RelayCard.SetWriteData(data);
    if (!exchange.refusedByChecks) m_pHistory->Append(exchange);
    RefreshFrameList();
    return exchange;
}

// The composed address lay above the highest address after a SETUP had
// lowered it, so it cannot be put back: the address list shows the one the
// card operation left, which is the one the next send carries.
void CMorvaneDlg::SyncComposedAddress() {
    const int a = m_RelayCard.GetWriteAddress();
    if (a < m_cbAddress->count()) m_cbAddress->setCurrentIndex(a);
    UpdateChecksum();
}

void CMorvaneDlg::OnHistory() {
    if (!m_pHistoryWnd) {
        m_pHistoryWnd = new CHistoryWnd(*m_pHistory, this);
        for (QAction* a : m_WindowActions) m_pHistoryWnd->addAction(a);
    }
    m_pHistoryWnd->show();
    m_pHistoryWnd->raise();
    m_pHistoryWnd->activateWindow();
}

void CMorvaneDlg::OnRelayPanel() {
    if (!m_pRelayPanel) {
        m_pRelayPanel = new CRelayPanel(*this, *this);
        for (QAction* a : m_WindowActions) m_pRelayPanel->addAction(a);
    }
    const bool opening = !m_pRelayPanel->isVisible();
    m_pRelayPanel->show();
    m_pRelayPanel->raise();
    m_pRelayPanel->activateWindow();
    // The states are read when the panel opens, not when it is only raised.
    if (opening) m_pRelayPanel->OnRefresh();
}

void CMorvaneDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    (void)lParam;
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CInfoDlg dlgAbout(this);
        dlgAbout.DoModal();
    } else {
        DefaultSysCommand(nID);
    }
}

void CMorvaneDlg::DefaultSysCommand(UINT nID) {
    switch (nID & 0xFFF0) {
    case SC_CLOSE: close(); break;
    case SC_MINIMIZE: showMinimized(); break;
    case SC_RESTORE: showNormal(); break;
    default: break;
    }
}

void CMorvaneDlg::paintEvent(QPaintEvent* event) {
    OnPaint();
    QDialog::paintEvent(event);
}

void CMorvaneDlg::OnPaint() {
    if (!isMinimized()) return;  // the base painting does the rest
    QPainter dc(this);
    dc.fillRect(rect(), palette().window());
    const int cx = style()->pixelMetric(QStyle::PM_LargeIconSize);
    const int cy = cx;
    const QPoint at = MinimizedIconPosition(rect().width(), rect().height(), cx, cy);
    dc.drawPixmap(at, m_hIcon.pixmap(cx, cy));
}

QIcon CMorvaneDlg::OnQueryDragIcon() const { return m_hIcon; }

void CMorvaneDlg::contextMenuEvent(QContextMenuEvent* event) {
    if (m_pSysMenu && !m_pSysMenu->isEmpty()) m_pSysMenu->exec(event->globalPos());
}

void CMorvaneDlg::ShowErrorBox(const QString& text) {
    if (ErrorBox()) {
        ErrorBox()(text);
        return;
    }
    QMessageBox box(QMessageBox::Critical, windowTitle(), text, QMessageBox::Ok, this);
    box.exec();
}
