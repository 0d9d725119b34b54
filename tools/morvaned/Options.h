// morvaned's command line. Every option is optional here, so that a value
// given on the command line can be told from one the configuration file
// gives; the service fills in the defaults after both are read.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace morvaned {

struct BrokerAddress {
    std::string host;
    int port = 1883;
    bool tls = false;  // mqtts://
    bool operator==(const BrokerAddress&) const = default;
};

struct ChainPort {
    std::string name;
    std::string port;
};

struct Options {
    bool help = false;
    bool version = false;
    std::optional<std::string> configFile;
    std::optional<BrokerAddress> broker;
    std::vector<ChainPort> chains;  // in command-line order
    std::optional<std::string> prefix;
    std::optional<std::string> discoveryPrefix;
    std::optional<bool> discovery;  // false: --no-discovery
    std::optional<double> pollSeconds;
    std::optional<int> queueLimit;
    std::optional<std::string> serviceName;
    std::optional<std::string> username;
    std::optional<std::string> passwordFile;
    std::optional<std::string> caFile;
};

struct UsageError {
    std::string message;
};

std::variant<Options, UsageError> ParseArguments(int argc, const char* const* argv);

// mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883); an IPv6 host in
// brackets. Nullopt and the reason in `why` for anything else.
std::optional<BrokerAddress> ParseBrokerUrl(const std::string& url, std::string* why);

// [A-Za-z0-9_-]+: a chain's name is a level of every topic it has.
bool IsValidChainName(const std::string& name);
// A topic prefix: not empty, no wildcard, no empty level, no leading or
// trailing slash.
bool IsValidTopicPrefix(const std::string& prefix);

std::string HelpText();

}  // namespace morvaned
