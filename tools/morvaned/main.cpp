// morvaned: serves chains of relay cards on an MQTT broker.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Options.h"
#include "Service.h"

namespace {

using morvaned::Options;
using morvaned::Settings;

int Usage(const std::string& message) {
    std::fprintf(stderr, "morvaned: %s\nTry 'morvaned --help'.\n", message.c_str());
    return 2;
}

// The password's file holds it on its first line; it is read, never shown.
bool ReadPassword(const std::string& file, std::string& password, std::string* error) {
    std::ifstream in(file);
    if (!in) {
        *error = "--password-file " + file + ": " + std::strerror(errno);
        return false;
    }
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return true;
}

std::variant<Settings, std::string> Resolve(const Options& o) {
    Settings s;
    if (o.configFile) return std::string("--config: configuration files are not read by this build yet");
    if (o.broker) s.broker = *o.broker;
    if (o.prefix) s.prefix = *o.prefix;
    if (o.discoveryPrefix) s.discoveryPrefix = *o.discoveryPrefix;
    if (o.discovery) s.discovery = *o.discovery;
    if (o.pollSeconds) s.poll = std::chrono::milliseconds(static_cast<long long>(*o.pollSeconds * 1000));
    if (o.queueLimit) s.queueLimit = static_cast<std::size_t>(*o.queueLimit);
    s.service = o.serviceName ? *o.serviceName : morvaned::DefaultServiceName();
    s.username = o.username;
    s.caFile = o.caFile;
    if (s.caFile && !s.broker.tls) return std::string("--ca-file is for an mqtts:// broker");
    if (o.passwordFile) {
        std::string password, error;
        if (!ReadPassword(*o.passwordFile, password, &error)) return error;
        s.password = password;
    } else if (const char* env = std::getenv("MORVANE_MQTT_PASSWORD")) {
        s.password = env;
    }
    if (s.password && !s.username) return std::string("a password without --username");
    for (const auto& c : o.chains) s.chains.push_back({c.name, c.port, {}});
    if (s.chains.empty()) return std::string("no chain to serve: give --chain NAME=PORT");
    return s;
}

}  // namespace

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
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    morvaned::Service service(std::move(std::get<Settings>(resolved)));
    std::string error;
    if (!service.Start(&error)) {
        std::fprintf(stderr, "morvaned: %s\n", error.c_str());
        return 1;
    }
    for (;;) {
        int signal = 0;
        if (sigwait(&signals, &signal) != 0) continue;
        if (signal == SIGHUP) {
            service.Log("SIGHUP: no configuration file to read again");
            continue;
        }
        service.Log(std::string("ending on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT"));
        break;
    }
    service.Shutdown();
    return 0;
}
