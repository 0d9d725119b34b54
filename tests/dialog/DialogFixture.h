// Shared pieces of the dialog tests: a recorder for the driver's reports, a
// simulated chain, a dialog shown on a chain or a port, the lookup of a
// control by its id, operator actions, a place of the test's own for the
// settings, and a watcher that closes modal boxes. A silent line (a
// pseudo-terminal whose far end never answers) is the test kit's PtyLine,
// held by the driver only.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneDlg.h"
#include "Platform.h"
#include "CardChain.h"
#include "PtyLine.h"
#include "Reports.h"

namespace dlgtest {

using Bytes = ::Bytes;

struct Report {
    QString caption;
    QString text;
    bool waitCursor;  // the wait cursor was showing when the report came
};

// Records every report of the driver in place of the message box.
class ReportRecorder {
public:
    ReportRecorder() {
        m_previous = morvane::SetMessageBoxHook([this](const char* text, const char* caption) {
            const QCursor* c = QApplication::overrideCursor();
            reports.push_back(
                {QString::fromLocal8Bit(caption), QString::fromLocal8Bit(text), c && c->shape() == Qt::WaitCursor});
            return 1;
        });
    }
    ~ReportRecorder() { morvane::SetMessageBoxHook(m_previous); }
    ReportRecorder(const ReportRecorder&) = delete;
    ReportRecorder& operator=(const ReportRecorder&) = delete;

    // The location part of each report ("CRelayCard::Init : CreateFile").
    QStringList Locations() const {
        QStringList out;
        for (const Report& r : reports) out << QString::fromLocal8Bit(LocationOf(r.text.toLocal8Bit().toStdString()));
        return out;
    }

    std::vector<Report> reports;

private:
    morvane::MessageBoxHook m_previous;
};

// Records the dialog's own error boxes.
class ErrorBoxRecorder {
public:
    ErrorBoxRecorder() {
        m_previous = CMorvaneDlg::SetErrorBoxHook([this](const QString& text) { texts << text; });
    }
    ~ErrorBoxRecorder() { CMorvaneDlg::SetErrorBoxHook(m_previous); }
    QStringList texts;

private:
    CMorvaneDlg::ErrorBoxHook m_previous;
};

inline std::unique_ptr<morvane::sim::CardChain> StartChain(int cards, std::uint8_t version = 0x10) {
    morvane::sim::ChainConfig config;
    config.cards = cards;
    config.version = version;
    auto chain = std::make_unique<morvane::sim::CardChain>(std::move(config));
    if (!chain->Start()) return nullptr;
    return chain;
}

// The next exchange loses the answers numbered `frames` (counted from 1); a
// SETUP that loses some finds fewer cards.
inline std::vector<morvane::sim::Fault> LostAnswers(std::initializer_list<int> frames) {
    std::vector<morvane::sim::Fault> lost;
    for (int frame : frames)
        lost.push_back(morvane::sim::Fault{.kind = morvane::sim::FaultKind::NoAnswer, .frame = frame, .exchanges = 1});
    return lost;
}

// The frames that the host sent, and those the chain sent back, in order.
inline std::vector<Bytes> Frames(const morvane::sim::CardChain& chain, bool fromHost) {
    std::vector<Bytes> out;
    for (const auto& e : chain.Log())
        if (e.fromHost == fromHost) out.push_back(e.bytes);
    return out;
}

// The control with `id` of `dlg`, found by its id as the dialog's own code
// finds it. A control that is missing, or of another kind, ends the run with
// its id rather than a crash on a null pointer.
template <class T>
T* Control(const QWidget& dlg, int id) {
    T* control = qobject_cast<T*>(morvane::dlg::GetDlgItem(dlg, id));
    if (!control) qFatal("no %s with control id %d", T::staticMetaObject.className(), id);
    return control;
}

inline QPushButton* SendButton(const CMorvaneDlg& dlg) { return Control<QPushButton>(dlg, IDC_SEND_FRAME); }

// The frame list as text, one row a line: "cmd|addr|data|checksum".
inline QStringList FrameRows(const CMorvaneDlg& dlg) {
    QStringList rows;
    const QTableWidget* list = Control<QTableWidget>(dlg, IDC_FRAMES);
    for (int r = 0; r < list->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < list->columnCount(); ++c) cells << (list->item(r, c) ? list->item(r, c)->text() : "?");
        rows << cells.join('|');
    }
    return rows;
}

inline QString DataText(std::uint8_t v) {
    QString s;
    for (int bit = 7; bit >= 0; --bit) s += (v >> bit) & 1 ? " 1" : " 0";
    return s;
}

inline QString Row(const Bytes& f) {
    return QStringLiteral("%1|%2|%3|%4").arg(f[0]).arg(f[1]).arg(DataText(f[2])).arg(f[3]);
}

// Shows the dialog and makes it the active window, so that keys reach the
// focus widget as they would on a desktop.
inline bool ShowActive(QDialog& dlg) {
    dlg.show();
    dlg.activateWindow();
    return QTest::qWaitForWindowActive(&dlg, 2000);
}

// The operator chooses entry `index` of a list with the arrow keys, one
// step at a time, as from the keyboard.
inline void Choose(QComboBox* combo, int index) {
    combo->setFocus();
    while (combo->currentIndex() < index) QTest::keyClick(combo, Qt::Key_Down);
    while (combo->currentIndex() > index) QTest::keyClick(combo, Qt::Key_Up);
}

// The operator chooses a command and then a card address from the lists.
inline void Compose(const CMorvaneDlg& dlg, int command, int address) {
    Choose(Control<QComboBox>(dlg, IDC_COMMAND), command);
    Choose(Control<QComboBox>(dlg, IDC_ADDRESS), address);
}

// A port that does not exist: the dialog runs without a line.
inline const std::string kMissingPort = "/nonexistent/ttyMorvane";

// A dialog shown as the active window, on a simulated chain or on a port of
// the test's own. The members go in the order that the tests rely on: the
// reports are recorded from before the dialog opens its port until after its
// driver has given the port back, and the chain outlives both.
struct Bench {
    std::unique_ptr<morvane::sim::CardChain> chain;
    ReportRecorder reports;
    std::unique_ptr<CMorvaneDlg> dlg;

    [[nodiscard]] bool OpenOnChain(int cards = 3) {
        chain = StartChain(cards);
        return chain && OpenOn(chain->SlavePath());
    }
    [[nodiscard]] bool OpenOn(const std::string& port) {
        dlg = std::make_unique<CMorvaneDlg>(nullptr, port);
        dlg->Create();
        return ShowActive(*dlg);
    }
};

// The application's settings, and the file dialog's, go to a directory of
// the test's own rather than the user's.
class OwnSettings {
public:
    [[nodiscard]] bool Use() {
        if (!m_dir.isValid()) return false;
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
        return true;
    }

private:
    QTemporaryDir m_dir;
};

// Watches for modal boxes while a test runs code that opens them; each one
// found is recorded and ended by `close`, so that no test waits for an
// operator. Gives up on a box that does not close and ends it by force.
class ModalCloser {
public:
    explicit ModalCloser(std::function<void(QWidget*)> close) : m_close(std::move(close)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
        m_timer.start(10);
    }
    QStringList classNames;
    std::function<void(QWidget*)> inspect;  // runs on each box before it is closed

private:
    void Poll() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible()) return;
        if (!modal->property("closerSeen").isValid()) {
            // The platform activates a box a moment after showing it, and
            // only then does its default button have the focus.
            if (!modal->isActiveWindow() && ++m_waits < 100) return;
            m_waits = 0;
            modal->setProperty("closerSeen", true);
            classNames << modal->metaObject()->className();
            if (inspect) inspect(modal);
            m_tries = 0;
            m_close(modal);
        } else if (++m_tries > 50) {
            if (auto* d = qobject_cast<QDialog*>(modal)) d->done(-1);
            m_tries = 0;
        }
    }
    std::function<void(QWidget*)> m_close;
    QTimer m_timer;
    int m_tries = 0;
    int m_waits = 0;
};

}  // namespace dlgtest
