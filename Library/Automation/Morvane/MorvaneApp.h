// CMorvaneApp: the application object. It runs the main dialog and ends the
// program when the dialog has closed; it owns nothing of the system's state.
#pragma once

#include <QString>
#include <optional>
#include <string>

#include "MorvaneConfig.h"
#include "RelayCard.h"
#include "PortChooser.h"

class QWidget;

class CMorvaneApp {
public:
    CMorvaneApp();
    ~CMorvaneApp();
    CMorvaneApp(const CMorvaneApp&) = delete;
    CMorvaneApp& operator=(const CMorvaneApp&) = delete;

    // The port that the main dialog opens; "COM1" unless set.
    void SetPortName(std::string portName) { m_PortName = std::move(portName); }
    // How the dialog's exchanges end; the quiet read unless set. Any other
    // mode is named in the window title.
    void SetExchangeEnd(CRelayCard::ExchangeEnd end) { m_ExchangeEnd = end; }
    // The configuration file's chains, which the port chooser offers first.
    void SetConfiguration(morvane::config::Configuration configuration) { m_Configuration = std::move(configuration); }
    const morvane::config::Configuration& Configuration() const { return m_Configuration; }
    // The dialog opens this chain's port and names its relays.
    void SetConfiguredChain(morvane::config::Chain chain) {
        m_PortName = chain.port;
        m_ConfiguredChain = std::move(chain);
    }

    // Qt's own texts (the file dialog's buttons, the standard boxes) in
    // German, as the rest of the program speaks; false when Qt's German
    // translations are not installed.
    static bool LoadQtTranslations();

    // Needs a QApplication. Runs the main dialog to its end and returns FALSE
    // (0): there is nothing left to run once the dialog has gone.
    int InitInstance();

    // F1: a short help box.
    void OnHelp();

    // Needs a QApplication. Shows the port chooser over the serial devices
    // under `deviceDir`; the choice, or nothing when the operator cancels.
    std::optional<PortChoice> ChoosePort(const QString& deviceDir = QString::fromLatin1(CPortChooser::SystemDeviceDir));

    // The scope of the application's settings, named as its registry key.
    static void NameSettingsScope();

    QWidget* m_pMainWnd = nullptr;

private:
    std::string m_PortName;
    CRelayCard::ExchangeEnd m_ExchangeEnd = CRelayCard::ExchangeEnd::QuietLine;
    morvane::config::Configuration m_Configuration;
    std::optional<morvane::config::Chain> m_ConfiguredChain;
};

// The driver's error reports shown in a message box: the caption the driver
// gives, the critical icon, one OK button, modal to the whole application.
// Returns when the operator has dismissed the box.
int ShowReportBox(const char* text, const char* caption);

// A report's text as the box shows it: the reporter's line ends ("\n\r" and
// "\r\n") become plain line breaks and the trailing one goes.
QString ReportTextForDisplay(const char* text);
