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
#if !defined(_WIN32)
#include "CardChain.h"
#endif

#ifndef MORVANE_VERSION
#error "MORVANE_VERSION comes from the project's version in CMake"
#endif

namespace {

// The one application object.
CMorvaneApp theApp;

constexpr int kDefaultCards = 3;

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

bool ParseCards(const char* text, int& cards) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 1 || n > 255) return false;
    cards = static_cast<int>(n);
    return true;
}

// An argument echoed in a message; a huge one is cut to keep the message
// one readable line.
std::string Shown(const std::string& arg) {
    constexpr std::size_t kShown = 40;
    if (arg.size() <= kShown) return "\"" + arg + "\"";
    return "\"" + arg.substr(0, kShown) + "...\" (" + std::to_string(arg.size()) + " characters)";
}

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
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    const auto unset = [](DWORD which) {
        const HANDLE h = GetStdHandle(which);
        return h == nullptr || h == INVALID_HANDLE_VALUE;
    };
    if (unset(STD_OUTPUT_HANDLE)) std::freopen("CONOUT$", "w", stdout);
    if (unset(STD_ERROR_HANDLE)) std::freopen("CONOUT$", "w", stderr);
}
#endif

int main(int argc, char** argv) {
#if defined(_WIN32)
    UseCallersConsole();
#endif
    std::string port;
    std::optional<std::string> configFile;
    int cards = 0;  // 0: no simulation
    bool answersIn = false;
    bool choosePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("morvane %s\n", MORVANE_VERSION);
            return 0;
        }
        if (arg == "--port" || arg == "-p") {
            if (i + 1 >= argc) {
                std::fputs("morvane: --port needs a device\n", stderr);
                return 2;
            }
            port = argv[++i];
            if (port.empty()) {
                std::fputs("morvane: --port needs a device, not an empty name\n", stderr);
                return 2;
            }
        } else if (arg == "--config") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') {
                std::fputs("morvane: --config needs a file\n", stderr);
                return 2;
            }
            configFile = argv[++i];
        } else if (arg == "--answers-in") {
            answersIn = true;
        } else if (arg == "--choose-port") {
            choosePort = true;
        } else if (arg == "--simulate") {
            cards = kDefaultCards;
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                if (!ParseCards(argv[++i], cards)) {
                    std::fprintf(stderr, "morvane: --simulate takes 1 to 255 cards, not %s\n", Shown(argv[i]).c_str());
                    return 2;
                }
            }
        } else {
            std::fprintf(stderr, "morvane: unknown argument %s (try --help)\n", Shown(arg).c_str());
            return 2;
        }
    }
    if ((cards != 0) + !port.empty() + choosePort > 1) {
        std::fputs("morvane: --port, --simulate and --choose-port exclude each other\n", stderr);
        return 2;
    }
    // A file with a fault stops the program before anything is opened: a
    // chain name it was meant to define would otherwise open a wrong port.
    auto loaded = morvane::config::LoadConfiguration(configFile);
    if (const auto* error = std::get_if<morvane::config::Error>(&loaded)) {
        std::fprintf(stderr, "morvane: %s\n", error->Message().c_str());
        return 2;
    }
    auto& configuration = std::get<morvane::config::Configuration>(loaded);
    const morvane::config::Chain* configured = configuration.FindChain(port);
    if (configured) port = configured->port;
    if (!port.empty()) {
        const morvane::ParsedPortName parsed = morvane::ParsePortName(port);
        if (parsed.kind == morvane::ParsedPortName::Kind::Malformed) {
            const std::string what = configured ? "chain " + configured->name + " of " + configuration.file + ": port"
                                                : std::string("--port");
            std::fprintf(stderr, "morvane: %s %s: %s\n", what.c_str(), Shown(port).c_str(), parsed.problem.c_str());
            return 2;
        }
    }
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
    if (configured) chosenChain = *configured;
    theApp.SetConfiguration(std::move(configuration));

    if (choosePort) {
        // Cancel ends the program before anything is opened.
        const std::optional<PortChoice> choice = theApp.ChoosePort();
        if (!choice) return 0;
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
    if (cards) {
        std::fputs("morvane: --simulate is not available on Windows; run relaysim on Linux and open its line\n",
                   stderr);
        return 2;
    }
#else
    // The simulated chain serves on its own thread and outlives the dialog,
    // whose driver gives the line back when it goes.
    std::unique_ptr<morvane::sim::CardChain> chain;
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
    if (chosenChain)
        theApp.SetConfiguredChain(*chosenChain);
    else if (!port.empty())
        theApp.SetPortName(port);
    if (answersIn) theApp.SetExchangeEnd(CRelayCard::ExchangeEnd::AnswersIn);

    // Ended by a signal, the port still goes back as it was found.
    morvane::RestorePortsOnSignals();
    const int result = theApp.InitInstance();
#if !defined(_WIN32)
    if (chain) chain->Stop();
#endif
    return result;
}
