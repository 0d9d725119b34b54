// morvaned: serves chains of relay cards on an MQTT broker.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "MorvaneConfig.h"
#include "Options.h"
#include "Service.h"

namespace {

using morvaned::Options;
using morvaned::Settings;

// Usage errors, whether from the arguments or from the resolved settings, go to standard error and
// give exit status 2.
int Usage(const std::string& message) {
    std::fprintf(stderr, "morvaned: %s\nTry 'morvaned --help'.\n", message.c_str());
    return 2;
}

// The password's file holds it on its first line; it is read, never shown.
bool ReadPassword(const std::string& file, std::string& password, std::string* error) {
    // A file that cannot be opened fails with the system's reason; an empty file gives an empty
    // password and still succeeds.
    std::ifstream in(file);
    if (!in) {
        *error = "--password-file " + file + ": " + std::strerror(errno);
        return false;
    }
    std::getline(in, password);
    // A trailing carriage return is dropped, so a file written with CRLF line ends gives the same
    // password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

// The settings from the command line and the configuration file; an option
// on the command line wins over the file.
std::variant<Settings, std::string> Resolve(const Options& o) {
    // A configuration that fails to load ends the resolution with its message, before any setting
    // is taken.
    const auto loaded = morvane::config::LoadConfiguration(o.configFile);
    if (const auto* error = std::get_if<morvane::config::Error>(&loaded)) return error->Message();
    const auto& config = std::get<morvane::config::Configuration>(loaded);
    const auto& mqtt = config.mqtt;
    // This suffix is appended to each message about a value from the file, so the error names the
    // file it came from; it is empty when no file was read.
    const std::string in = config.file.empty() ? std::string() : " in " + config.file;

    Settings s;
    s.configFile = o.configFile;
    // The command line's broker arrives already parsed; the file's is a URL and is parsed here,
    // and its error names the file.
    if (o.broker) {
        s.broker = *o.broker;
    } else if (mqtt.broker) {
        std::string why;
        const auto broker = morvaned::ParseBrokerUrl(*mqtt.broker, &why);
        if (!broker) return "broker '" + *mqtt.broker + "'" + in + ": " + why;
        s.broker = *broker;
    }
    if (const auto prefix = o.prefix ? o.prefix : mqtt.prefix) {
        if (!morvaned::IsValidTopicPrefix(*prefix)) return "prefix '" + *prefix + "'" + in + ": not a topic prefix";
        s.prefix = *prefix;
    }
    if (const auto prefix = o.discoveryPrefix ? o.discoveryPrefix : mqtt.discovery_prefix) {
        if (!morvaned::IsValidTopicPrefix(*prefix))
            return "discovery_prefix '" + *prefix + "'" + in + ": not a topic prefix";
        s.discoveryPrefix = *prefix;
    }
    if (const auto discovery = o.discovery ? o.discovery : mqtt.discovery) s.discovery = *discovery;
    // Seconds become whole milliseconds, with anything below a millisecond dropped: 2.5 gives 2500
    // ms, and 0.1, the lowest taken, gives 100 ms.
    if (const auto poll = o.pollSeconds ? o.pollSeconds : mqtt.poll) {
        if (*poll < 0.1 || *poll > 86400) return "poll" + in + ": not a number of seconds from 0.1 to 86400";
        s.poll = std::chrono::milliseconds(static_cast<long long>(*poll * 1000));
    }
    // The queue limit comes only from the command line; without it the default in Settings stays.
    if (o.queueLimit) s.queueLimit = static_cast<std::size_t>(*o.queueLimit);
    // Without a name from either source, the host's name, turned into a valid name, is used.
    if (const auto name = o.serviceName ? o.serviceName : mqtt.name) {
        if (!morvaned::IsValidChainName(*name)) return "name '" + *name + "'" + in + ": letters, digits, '_' and '-'";
        s.service = *name;
    } else {
        s.service = morvaned::DefaultServiceName();
    }
    s.username = o.username ? o.username : mqtt.username;
    s.caFile = o.caFile ? o.caFile : mqtt.ca_file;
    // A CA file is refused for a broker address without TLS, whichever source gave the file and
    // whichever gave the broker.
    if (s.caFile && !s.broker.tls) return std::string("a CA file is for an mqtts:// broker");
    // The password comes from a password file (the command line's first, then the
    // configuration's), and only without one from MORVANE_MQTT_PASSWORD; from any source it needs
    // a user name.
    if (const auto file = o.passwordFile ? o.passwordFile : mqtt.password_file) {
        std::string password, error;
        if (!ReadPassword(*file, password, &error)) return error;
        s.password = password;
    } else if (const char* env = std::getenv("MORVANE_MQTT_PASSWORD")) {
        s.password = env;
    }
    if (s.password && !s.username) return std::string("a password without a user name");

    // The chains of the command line, then the file's that it does not name.
    for (const auto& c : o.chains) {
        // A chain given on the command line keeps its port from there but takes its relay names
        // from the file's chain of the same name, when there is one.
        morvaned::ChainConfig chain{c.name, c.port, {}};
        if (const auto* named = config.FindChain(c.name)) {
            for (const auto& r : named->relays) chain.relayNames[{r.ref.card, r.ref.relay}] = r.name;
        }
        s.chains.push_back(std::move(chain));
    }
    // A file chain that the command line also names is skipped, so the command line's port wins
    // and the chain appears once in the settings.
    for (const auto& c : config.chains) {
        if (std::any_of(o.chains.begin(), o.chains.end(), [&](const auto& given) { return given.name == c.name; }))
            continue;
        morvaned::ChainConfig chain{c.name, c.port, {}};
        for (const auto& r : c.relays) chain.relayNames[{r.ref.card, r.ref.relay}] = r.name;
        s.chains.push_back(std::move(chain));
    }
    // The error points at the file that was read, or at the default path when none was read.
    if (s.chains.empty())
        return "no chain to serve: give --chain NAME=PORT or chains in the configuration file (" +
               (config.file.empty() ? morvane::config::DefaultConfigFile() : config.file) + ")";
    return s;
}

}  // namespace

// Argument errors end with status 2 before anything starts; help and version print and end with 0.
int main(int argc, char** argv) {
    const auto parsed = morvaned::ParseArguments(argc, argv);
    if (const auto* error = std::get_if<morvaned::UsageError>(&parsed)) return Usage(error->message);
    const Options& options = std::get<Options>(parsed);
    if (options.help) {
        std::fputs(morvaned::HelpText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("morvaned %s\n", MORVANE_VERSION);
        return 0;
    }
    auto resolved = Resolve(options);
    if (const auto* error = std::get_if<std::string>(&resolved)) return Usage(*error);

    // Every thread started from here on leaves these signals to sigwait.
    sigset_t signals;
    // The signals are blocked before the Service exists, so any thread it starts inherits the mask
    // and the three signals are taken only by sigwait here; SIGPIPE is ignored next, so a write to
    // a closed connection fails instead of ending the process.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // The resolved settings are moved into the service; options stays as it is, so SIGHUP resolves
    // against the same command line again.
    morvaned::Service service(std::move(std::get<Settings>(resolved)));
    std::string error;
    // A failed start ends with status 1 and the service's reason.
    if (!service.Start(&error)) {
        std::fprintf(stderr, "morvaned: %s\n", error.c_str());
        return 1;
    }
    for (;;) {
        int signal = 0;
        // A failed sigwait is simply tried again.
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal == SIGHUP) {
            // The chains and the broker's settings are taken from the file
            // again; the command line still wins over it.
            auto again = Resolve(options);
            // A configuration that does not resolve is only logged; the service keeps its chains
            // and its broker session.
            if (const auto* error = std::get_if<std::string>(&again)) {
                service.Log("SIGHUP: the configuration is not taken, the chains stay as they are: " + *error);
            } else {
                service.Log("SIGHUP: configuration read again");
                service.Reconfigure(std::get<Settings>(again));
            }
            continue;
        }
        // Only SIGTERM and SIGINT reach this point, since the set holds three signals and SIGHUP
        // continues above.
        service.Log(std::string("ending on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        break;
    }
    // Shutdown runs once after the loop, for either ending signal, and the process then ends with
    // 0.
    service.Shutdown();
    return 0;
}
