#include "MorvaneApp.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>
#include <memory>

#include "MorvaneDlg.h"
#include "Platform.h"
#include "ProgramHelp.h"

namespace {
CMorvaneApp* g_pApp = nullptr;
}

CMorvaneApp::CMorvaneApp() : m_PortName(CMorvaneDlg::DefaultPort) { g_pApp = this; }

CMorvaneApp::~CMorvaneApp() {
    if (g_pApp == this) g_pApp = nullptr;
}

void ShowProgramHelp() {
    if (g_pApp) g_pApp->OnHelp();
}

int CMorvaneApp::InitInstance() {
    // Qt needs nothing in the place of the common controls, the control
    // container or a language library.
    NameSettingsScope();
    morvane::SetMessageBoxHook(&ShowReportBox);

    {
        CMorvaneDlg dlg(nullptr, m_PortName);
        dlg.SetConfiguredChain(m_ConfiguredChain);
        m_pMainWnd = &dlg;
        if (m_ExchangeEnd == CRelayCard::ExchangeEnd::AnswersIn) {
            dlg.RelayCard().SetExchangeEnd(m_ExchangeEnd);
            dlg.Create();
            dlg.setWindowTitle(dlg.windowTitle() + QStringLiteral(" (--answers-in)"));
        }
        dlg.DoModal();
        m_pMainWnd = nullptr;
        // The dialog goes here, and with it the driver, which gives the
        // port back; its reports, if any, come with no dialog on screen.
    }
    return 0;
}

void CMorvaneApp::NameSettingsScope() {
    // Named as the registry key was; the port chooser keeps its last choice
    // there, and nothing else is stored.
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
}

std::optional<PortChoice> CMorvaneApp::ChoosePort(const QString& deviceDir) {
    NameSettingsScope();
    CPortChooser chooser(deviceDir, m_Configuration.chains);
    return chooser.Run();
}

bool CMorvaneApp::LoadQtTranslations() {
    // The program's own texts are German whatever the desktop's language;
    // Qt's must match them. The translator lives as long as the program.
    static QTranslator* qtTexts = nullptr;
    if (qtTexts) return true;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return false;
    QCoreApplication::installTranslator(translator.get());
    qtTexts = translator.release();
    return true;
}

void CMorvaneApp::OnHelp() {
    QMessageBox::information(
        m_pMainWnd, QStringLiteral("Hilfe zu Morvane"),
        QStringLiteral("Morvane prüft eine Kette serieller 8-Kanal-Relaiskarten.\n\n"
                       "Kommando, Kartenadresse und Datenbits wählen, dann \"Sende Rahmen\" "
                       "drücken (oder Enter). Die Liste zeigt den gesendeten Rahmen und jede Antwort.\n\n"
                       "Strg+H: Verlauf aller Rahmen dieses Laufs. Strg+R: Relaistafel, die Relais jeder "
                       "Karte auf einen Blick.\n\n"
                       "Rechtsklick auf den Dialog oder Strg+I: Info über Morvane."));
}

QString ReportTextForDisplay(const char* text) {
    QString s = QString::fromLocal8Bit(text);
    s.replace(QStringLiteral("\n\r"), QStringLiteral("\n"));
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    s.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    while (s.endsWith(QLatin1Char('\n'))) s.chop(1);
    return s;
}

int ShowReportBox(const char* text, const char* caption) {
    QMessageBox box(QMessageBox::Critical, QString::fromLocal8Bit(caption), ReportTextForDisplay(text),
                    QMessageBox::Ok);
    // Modal to every window of the program: no handler can run inside the
    // operation that is reporting.
    box.setWindowModality(Qt::ApplicationModal);
    // A report can come in the middle of an exchange, under the wait cursor.
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    box.exec();
    QApplication::restoreOverrideCursor();
    return 1;  // IDOK
}
