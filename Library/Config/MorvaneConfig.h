// Chains and relays by name: the configuration file that relayctl, the
// dialog and the chain service read. The TOML parser stays inside the
// library, so callers see only these plain types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvane::config {

// card 1..255, relay 1..8
struct RelayRef {
    std::uint8_t card = 0;
    std::uint8_t relay = 0;
    bool operator==(const RelayRef&) const = default;
};

struct NamedRelay {
    std::string name;
    RelayRef ref;
};

struct Chain {
    std::string name;
    std::string port;
    std::vector<NamedRelay> relays;  // in file order

    const NamedRelay* FindRelay(std::string_view name) const;
    const NamedRelay* NameOf(RelayRef ref) const;
};

// The [mqtt] table, read by the chain service only; every key may be left out.
struct Mqtt {
    std::optional<std::string> broker, username, password_file, ca_file, prefix, discovery_prefix, name;
    std::optional<bool> discovery;
    std::optional<double> poll;
};

struct Configuration {
    std::string file;           // the file read; empty when none was found
    std::vector<Chain> chains;  // in file order
    Mqtt mqtt;

    const Chain* FindChain(std::string_view name) const;
};

struct Error {
    std::string file;
    int line = 0;  // 0 when the fault is the file's, not one line's
    std::string what;
    // "FILE:LINE: WHAT", or "FILE: WHAT" without a line
    std::string Message() const;
};

// The file read is `explicitFile` (--config) if given, else $MORVANE_CONFIG,
// else $XDG_CONFIG_HOME/morvane/morvane.toml (~/.config/morvane/morvane.toml),
// else /etc/morvane/morvane.toml; on Windows %APPDATA%\Morvane\morvane.toml.
// When none of the searched places holds a file, the configuration is empty;
// a file named by --config or $MORVANE_CONFIG must be there.
std::string DefaultConfigFile();  // where the search ends up, for messages and --help
std::variant<Configuration, Error> LoadConfiguration(const std::optional<std::string>& explicitFile);
std::variant<Configuration, Error> ParseConfiguration(std::string_view text, std::string fileName);
bool IsValidChainName(std::string_view name);  // [A-Za-z0-9_-]+

}  // namespace morvane::config
