// CMorvaneDlg: the main dialog of the Morvane test program. The operator
// composes one frame at a time (command, card address, eight data bits),
// sends it through the driver and reads the frame sent and every answer in
// the frame list.
//
// The dialog keeps no copy of the frame: the driver's write frame is the
// state, and the controls mirror it.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Exchange.h"
#include "MfcShim.h"
#include "MorvaneConfig.h"
#include "RelayCard.h"
#include "RelayPanel.h"
#include "Resource.h"

class CFrameHistory;
class CHistoryWnd;
class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QTableWidget;

// Where the minimised dialog draws its icon in a client area of
// clientWidth x clientHeight: centred, in signed 32-bit arithmetic whose
// division truncates toward zero.
QPoint MinimizedIconPosition(int clientWidth, int clientHeight, int iconWidth, int iconHeight);

class CMorvaneDlg : public QDialog, public CRelayPanelHost {
    Q_OBJECT

public:
    // The port that the start-up opens; the program's own is "COM1".
    static constexpr const char* DefaultPort = "COM1";

    explicit CMorvaneDlg(QWidget* pParent = nullptr, std::string portName = DefaultPort);
    ~CMorvaneDlg() override;

    // Creates the controls from template 102 and runs the start-up, shows the
    // dialog and runs it until it is ended; the window is gone when this
    // returns. The result is IDOK or IDCANCEL.
    int DoModal();
    // The first half of DoModal: controls, message map and OnInitDialog,
    // without showing the dialog.
    void Create();

    virtual void DoDataExchange(CDataExchange* pDX);
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();

    QString FormatDataBits(BYTE value) const;
    void UpdateChecksum();
    void RefreshFrameList();

    // The frame composer.
    void OnSelchangeCommand();
    void OnSelchangeAddress();
    void OnBitClicked(int index);  // index 0 to 7: box 1004 + index
    void OnSendFrame();

    // Window chrome.
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    QIcon OnQueryDragIcon() const;

    // The windows around the composer: "Verlauf", the history of every
    // exchange of this run, and "Relaistafel", the relays of each card.
    void OnHistory();
    void OnRelayPanel();
    CFrameHistory& History() { return *m_pHistory; }
    CHistoryWnd* HistoryWindow() const { return m_pHistoryWnd; }
    CRelayPanel* RelayPanelWindow() const { return m_pRelayPanel; }
    // Runs card operations of the driver for another window as one
    // exchange: the frame list and the history show it as if it had been
    // composed, and the composer keeps the frame it holds. An operation
    // that the driver's checks refuse sends nothing and adds nothing. `end`,
    // when given, is how this exchange ends; the dialog's own way is kept
    // for every other.
    ExchangeRecord RunCardOperation(const std::function<void(CRelayCard&)>& operation,
                                    std::optional<CRelayCard::ExchangeEnd> end = std::nullopt) override;
    int HighestAddress() override { return m_RelayCard.GetMaxAddress(); }

    // The controls in template order, as Create made them.
    const std::vector<QWidget*>& Controls() const { return m_Controls; }
    // The window menu's stand-in: the dialog's context menu.
    QMenu* GetSystemMenu() const { return m_pSysMenu; }
    CRelayCard& RelayCard() { return m_RelayCard; }
    // The chain of the configuration file the dialog was opened on, whose
    // relay names the panel shows; null when it was opened on a port.
    void SetConfiguredChain(std::optional<morvane::config::Chain> chain) { m_ConfiguredChain = std::move(chain); }
    const morvane::config::Chain* ConfiguredChain() const override {
        return m_ConfiguredChain ? &*m_ConfiguredChain : nullptr;
    }

    // The error box of the dialog's own failures (a command position with no
    // description). Returns the hook it replaces; an empty hook restores the
    // standard box.
    using ErrorBoxHook = std::function<void(const QString& text)>;
    static ErrorBoxHook SetErrorBoxHook(ErrorBoxHook hook);

public:
    // Members in the order of their construction.
    QIcon m_hIcon;
    CRelayCard m_RelayCard;
    QStringList m_Descriptions;
    FrameNode* m_pFrameLog = nullptr;

private:
    // The controls as DoDataExchange binds them. Code outside the dialog
    // finds a control by its id, with GetDlgItem.
    QComboBox* m_cbCommand = nullptr;
    QComboBox* m_cbAddress = nullptr;
    QLabel* m_stDescription = nullptr;
    std::array<QCheckBox*, 8> m_chkBit{};
    QLineEdit* m_edData = nullptr;
    QLineEdit* m_edChecksum = nullptr;
    QTableWidget* m_lcFrames = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void reject() override;

private:
    void ConnectMessageMap();
    void DefaultSysCommand(UINT nID);
    void ShowErrorBox(const QString& text);
    void SyncComposedAddress();
    BOOL SendComposedFrame();
    bool OwedAnswersCame();

    std::string m_PortName;
    std::vector<QWidget*> m_Controls;
    QMenu* m_pSysMenu = nullptr;
    CFrameHistory* m_pHistory = nullptr;
    CHistoryWnd* m_pHistoryWnd = nullptr;
    CRelayPanel* m_pRelayPanel = nullptr;
    std::vector<QAction*> m_WindowActions;
    // An exchange ended at its answers while the dialog reads until the line
    // is quiet: what the chain sends after them is still to be dropped.
    bool m_bAnswersMayFollow = false;
    std::optional<morvane::config::Chain> m_ConfiguredChain;
};
