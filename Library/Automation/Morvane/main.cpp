// morvane: the test program for chains of 8-channel serial relay cards.

#include <QApplication>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "MorvaneApp.h"
#include "MorvaneConfig.h"
#include "NetPortName.h"
#include "Platform.h"
#include "ArgumentText.h"
#include "ProgramArguments.h"
#if !defined(_WIN32)
#include "CardChain.h"
#endif

#ifndef MORVANE_VERSION
#error "MORVANE_VERSION comes from the project's version in CMake"
#endif

using morvane::Quote;

namespace {

// The one application object.
CMorvaneApp theApp;

// Writes the help text to `out`; the port and simulate lines and the default configuration paths
// differ between Windows and other systems.
void PrintUsage(std::FILE* out) {
    std::fputs(
        "Usage: morvane [--port DEVICE | --simulate [N] | --choose-port] [--answers-in]\n"
        "               [--config FILE]\n"
        "Opens the Morvane dialog on a chain of 8-channel serial relay cards.\n"
        "\n"
#if defined(_WIN32)
        "  -p, --port DEVICE  the serial port to open, e.g. COM3 (default: COM1), or\n"
        "                  the name of a chain in the configuration file\n"
        "  --simulate [N]  not available on Windows: the simulated chain is a Linux\n"
        "                  program (relaysim)\n"
#else
        "  -p, --port DEVICE  the serial port to open, e.g. /dev/ttyUSB0 (default:\n"
        "                  COM1, which is /dev/ttyS0; COMn is /dev/ttyS(n-1)), or the\n"
        "                  name of a chain in the configuration file\n"
        "  --simulate [N]  serve a simulated chain of N cards (1 to 255, default 3)\n"
        "                  in this process and open the dialog on it\n"
#endif
        "  --config FILE   the configuration file that names chains and relays\n"
        "                  (default: $MORVANE_CONFIG, else the first there of\n"
#if defined(_WIN32)
        "                  %APPDATA%\\Morvane\\morvane.toml)\n"
#else
        "                  $XDG_CONFIG_HOME/morvane/morvane.toml, by default\n"
        "                  ~/.config/morvane/morvane.toml, and\n"
        "                  /etc/morvane/morvane.toml)\n"
#endif
        "  --answers-in    end each exchange as soon as the answers the chain owes\n"
        "                  are in, instead of after 450 ms of quiet on the line\n"
        "                  (frames a faulty chain sends late are then not listed)\n"
        "  --choose-port   choose the port (or a simulated chain) in a small window\n"
        "                  first; it remembers the last choice\n"
        "  --help          show this text\n"
        "  --version       show the version\n",
        out);
}

// True when any of the three variables is set and not empty. QT_QPA_PLATFORM counts too, so a run
// on an offscreen platform needs no real display.
bool HaveDisplay() {
#if defined(_WIN32)
    return true;  // the desktop is the system's own
#else
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
#endif
}

}  // namespace

#if defined(_WIN32)
// A program of the window subsystem gets no console. Started from one, it
// writes its help, its version and its errors there; output its caller
// redirected stays where it was sent.
void UseCallersConsole() {
    // Without a parent console the call fails, and the program keeps the handles it started with.
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    // A null or invalid standard handle was not redirected by the caller, so only those are
    // pointed at the attached console.
    const auto unset = [](DWORD which) {
        const HANDLE h = GetStdHandle(which);
        return h == nullptr || h == INVALID_HANDLE_VALUE;
    };
    if (unset(STD_OUTPUT_HANDLE)) std::freopen("CONOUT$", "w", stdout);
    if (unset(STD_ERROR_HANDLE)) std::freopen("CONOUT$", "w", stderr);
}
#endif

// Exit codes: 2 for a usage, configuration or port name fault, 1 for no display or a simulated
// chain that would not start, 0 for help, version or a cancelled choice; otherwise whatever
// InitInstance returns.
int main(int argc, char** argv) {
#if defined(_WIN32)
    UseCallersConsole();
#endif
    auto parsed = morvane::program::ParseArguments(argc, argv);
    // ParseArguments yields either a UsageError or Options; on a UsageError the message goes to
    // stderr and nothing else runs.
    if (const auto* error = std::get_if<morvane::program::UsageError>(&parsed)) {
        std::fprintf(stderr, "morvane: %s\n", error->text.c_str());
        return 2;
    }
    const morvane::program::Options& options = std::get<morvane::program::Options>(parsed);
    if (options.help) {
        PrintUsage(stdout);
        return 0;
    }
    if (options.version) {
        std::printf("morvane %s\n", MORVANE_VERSION);
        return 0;
    }
    std::string port = options.port;
    int cards = options.cards;
    // A file with a fault stops the program before anything is opened: a
    // chain name it was meant to define would otherwise open a wrong port.
    auto loaded = morvane::config::LoadConfiguration(options.configFile);
    if (const auto* error = std::get_if<morvane::config::Error>(&loaded)) {
        std::fprintf(stderr, "morvane: %s\n", error->Message().c_str());
        return 2;
    }
    auto& configuration = std::get<morvane::config::Configuration>(loaded);
    // A --port value that names a configured chain is replaced by that chain's port; any other
    // value stays as given.
    const morvane::config::Chain* configured = configuration.FindChain(port);
    if (configured) port = configured->port;
    // An empty port is not checked here.
    if (!port.empty()) {
        const morvane::ParsedPortName parsed = morvane::ParsePortName(port);
        if (parsed.kind == morvane::ParsedPortName::Kind::Malformed) {
            const std::string what = configured ? "chain " + configured->name + " of " + configuration.file + ": port"
                                                : std::string("--port");
            std::fprintf(stderr, "morvane: %s %s: %s\n", what.c_str(), Quote(port).c_str(), parsed.problem.c_str());
            return 2;
        }
    }
    // Checked before QApplication is built, so that a missing display ends with this message and
    // code 1.
    if (!HaveDisplay()) {
        std::fputs(
            "morvane: no display (DISPLAY and WAYLAND_DISPLAY are unset); run it on a desktop, "
            "under xvfb-run, or with QT_QPA_PLATFORM=offscreen\n",
            stderr);
        return 1;
    }

    QApplication app(argc, argv);
    CMorvaneApp::LoadQtTranslations();
    std::optional<morvane::config::Chain> chosenChain;
    // The chain is copied before the configuration is moved into the app, because `configured`
    // points into it.
    if (configured) chosenChain = *configured;
    theApp.SetConfiguration(std::move(configuration));

    if (options.choosePort) {
        // Cancel ends the program before anything is opened.
        const std::optional<PortChoice> choice = theApp.ChoosePort();
        if (!choice) return 0;
        // A simulated choice gives the card count; a chain choice is looked up again by name in
        // the app's copy of the configuration; any other choice is a port name, converted to the
        // file system's 8-bit encoding.
        if (choice->kind == PortChoice::Kind::Simulated)
            cards = choice->cards;
        else if (choice->kind == PortChoice::Kind::Chain) {
            const morvane::config::Chain* chosen = theApp.Configuration().FindChain(choice->port.toStdString());
            if (!chosen) return 2;  // the chooser offers only the file's chains
            chosenChain = *chosen;
        } else
            port = QFile::encodeName(choice->port).toStdString();
    }

#if defined(_WIN32)
    // Any card count, from --simulate or the chooser, ends the program here on Windows.
    if (cards) {
        std::fputs("morvane: --simulate is not available on Windows; run relaysim on Linux and open its line\n",
                   stderr);
        return 2;
    }
#else
    // The simulated chain serves on its own thread and outlives the dialog,
    // whose driver gives the line back when it goes.
    std::unique_ptr<morvane::sim::CardChain> chain;
    // A nonzero card count starts the simulated chain, and its slave path replaces any port given
    // before.
    if (cards) {
        morvane::sim::ChainConfig config;
        config.cards = cards;
        chain = std::make_unique<morvane::sim::CardChain>(std::move(config));
        if (!chain->Start()) {
            std::fprintf(stderr, "morvane: cannot start the simulated chain: %s\n", chain->Error().c_str());
            return 1;
        }
        port = chain->SlavePath();
        std::fprintf(stderr, "morvane: simulated chain of %d cards on %s\n", cards, port.c_str());
    }
#endif
    // A configured chain, from --port or the chooser, takes precedence over a port name; with
    // neither, the app gets no port from here.
    if (chosenChain)
        theApp.SetConfiguredChain(*chosenChain);
    else if (!port.empty())
        theApp.SetPortName(port);
    if (options.answersIn) theApp.SetExchangeEnd(CRelayCard::ExchangeEnd::AnswersIn);

    // Ended by a signal, the port still goes back as it was found.
    morvane::RestorePortsOnSignals();
    // Its result becomes the program's exit code.
    const int result = theApp.InitInstance();
#if !defined(_WIN32)
    // Stopped only after InitInstance returns, once the dialog's driver has given the line back.
    if (chain) chain->Stop();
#endif
    return result;
}
