/*
 * Turns the service's command line into Options and checks the pieces it is made of: chain and
 * service names, topic prefixes, broker URLs, port numbers and poll seconds. ParseArguments walks
 * argv once. Each option either takes no value or takes one, written inline after '=' on a "--"
 * form or given as the next argument. The first problem ends the walk with a UsageError that names
 * the argument. HelpText is the usage text shown for --help.
 */
#include "Options.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>

namespace morvaned {

namespace {

// A leading zero is refused, so "0" and "08080" fail. Six or more digits fail on length; "65536"
// passes the length check but fails the range check.
bool ParsePort(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5 || text[0] == '0') return false;
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return false;
    port = value;
    return true;
}

// Seconds as a plain decimal: no sign, no exponent, no "inf" or "nan",
// which strtod would all take.
std::optional<double> ParseSeconds(std::string_view text) {
    // Accepts digits and at most one dot: "1.5" passes, while "1.2.3" is refused at the second
    // dot, which falls through to the digit test.
    if (text.empty()) return std::nullopt;
    bool dot = false;
    for (char c : text) {
        if (c == '.' && !dot) {
            dot = true;
        } else if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // isfinite is checked on top of from_chars's own range error before a value is accepted.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

// Only ASCII letters, digits, '_' and '-' are allowed, and the name must not be empty. The same
// test is used for the service's --name.
bool IsValidChainName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// "a/b" passes. "/a", "a/", "a//b", any text with '+' or '#', and any text with a NUL byte are
// refused, since each would make an empty level or a wildcard in a topic.
bool IsValidTopicPrefix(const std::string& prefix) {
    if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/') return false;
    if (prefix.find("//") != std::string::npos) return false;
    return prefix.find_first_of("#+", 0) == std::string::npos && prefix.find('\0') == std::string::npos;
}

std::optional<BrokerAddress> ParseBrokerUrl(const std::string& url, std::string* why) {
    auto fail = [&](const std::string& reason) -> std::optional<BrokerAddress> {
        if (why) *why = reason;
        return std::nullopt;
    };
    BrokerAddress address;
    std::string_view rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = std::string_view(url).substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = std::string_view(url).substr(8);
        address.tls = true;
        address.port = 8883;
    } else {
        return fail("not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view portText;
    // Bracketed form: "[::1]:1884" gives the host "::1" and the port text "1884". "[]" leaves the
    // host empty, which the "no host" check below refuses.
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return fail("an IPv6 address without its closing ']'");
        address.host = std::string(rest.substr(1, close - 1));
        const auto after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("something other than :PORT after the IPv6 address");
            portText = after.substr(1);
            if (portText.empty()) return fail("an empty port number");
        }
    } else {
        // The last colon splits host from port: "broker:1883" gives the host "broker" and the port
        // "1883".
        const auto colon = rest.rfind(':');
        if (colon != std::string_view::npos) {
            portText = rest.substr(colon + 1);
            rest = rest.substr(0, colon);
            if (portText.empty()) return fail("an empty port number");
        }
        address.host = std::string(rest);
    }
    if (address.host.empty()) return fail("no host");
    if (address.host.find_first_of("/@?# ") != std::string::npos) return fail("not a host name");
    // The port is parsed only when the URL gives one.
    if (!portText.empty() && !ParsePort(portText, address.port)) return fail("not a port number from 1 to 65535");
    return address;
}

std::variant<Options, UsageError> ParseArguments(int argc, const char* const* argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::optional<std::string> inlineValue;
        // Only "--" options can carry "=value". Because "-h=x" is not split, it matches no option
        // and is reported as unknown.
        if (arg.rfind("--", 0) == 0) {
            const auto eq = arg.find('=');
            if (eq != std::string::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        // Taking the next argument advances i, so that argument is used as the value even if it
        // looks like an option: "--config --poll" sets the config file to "--poll".
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) return inlineValue;
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        // Refuses a second use of the option, a missing value and an empty value, and otherwise
        // stores the value in `into`.
        auto takesValue = [&](std::optional<std::string>& into) -> std::optional<UsageError> {
            if (into) return UsageError{arg + " given twice"};
            auto v = value();
            if (!v) return UsageError{arg + " needs a value"};
            if (v->empty()) return UsageError{arg + " needs a value that is not empty"};
            into = *v;
            return std::nullopt;
        };
        std::optional<UsageError> error;
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--config") {
            error = takesValue(o.configFile);
        } else if (arg == "--broker") {
            std::optional<std::string> url;
            // The repeat is checked here because `url` is always empty when takesValue sees it, so
            // takesValue cannot catch a second --broker.
            if (o.broker) return UsageError{"--broker given twice"};
            error = takesValue(url);
            if (!error) {
                std::string why;
                o.broker = ParseBrokerUrl(*url, &why);
                if (!o.broker) return UsageError{"--broker '" + *url + "': " + why};
            }
        } else if (arg == "--chain") {
            // The split is at the first '=', so a port may itself contain '='. Names must be
            // unique among the chains given.
            auto v = value();
            if (!v) return UsageError{"--chain needs NAME=PORT"};
            const auto eq = v->find('=');
            if (eq == std::string::npos) return UsageError{"--chain '" + *v + "': not NAME=PORT"};
            ChainPort chain{v->substr(0, eq), v->substr(eq + 1)};
            if (!IsValidChainName(chain.name))
                return UsageError{"--chain '" + *v + "': a chain's name is letters, digits, '_' and '-'"};
            if (chain.port.empty()) return UsageError{"--chain '" + *v + "': no port"};
            for (const auto& c : o.chains) {
                if (c.name == chain.name) return UsageError{"--chain: the chain '" + chain.name + "' given twice"};
            }
            o.chains.push_back(std::move(chain));
        } else if (arg == "--prefix") {
            error = takesValue(o.prefix);
            if (!error && !IsValidTopicPrefix(*o.prefix))
                return UsageError{"--prefix '" + *o.prefix + "': not a topic prefix (no '+', '#' or empty level)"};
        } else if (arg == "--discovery-prefix") {
            if (o.discovery == false) return UsageError{"--discovery-prefix and --no-discovery exclude each other"};
            error = takesValue(o.discoveryPrefix);
            if (!error && !IsValidTopicPrefix(*o.discoveryPrefix))
                return UsageError{"--discovery-prefix '" + *o.discoveryPrefix +
                                  "': not a topic prefix (no '+', '#' or empty level)"};
            o.discovery = true;
        } else if (arg == "--no-discovery") {
            if (o.discoveryPrefix) return UsageError{"--discovery-prefix and --no-discovery exclude each other"};
            o.discovery = false;
        } else if (arg == "--poll") {
            std::optional<std::string> text;
            error = takesValue(text);
            if (!error) {
                o.pollSeconds = ParseSeconds(*text);
                // The accepted range runs from a tenth of a second to 86400 seconds, one day.
                if (!o.pollSeconds || *o.pollSeconds < 0.1 || *o.pollSeconds > 86400)
                    return UsageError{"--poll '" + *text + "': not a number of seconds from 0.1 to 86400"};
            }
        } else if (arg == "--queue-limit") {
            std::optional<std::string> text;
            error = takesValue(text);
            if (!error) {
                int limit = 0;
                // The whole text must be a number. "+5" and "5x" fail to parse, and a negative
                // number fails the check for a limit below 1.
                const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), limit);
                if (ec != std::errc() || end != text->data() + text->size() || limit < 1 || limit > 1000000)
                    return UsageError{"--queue-limit '" + *text + "': not a number from 1 to 1000000"};
                o.queueLimit = limit;
            }
        } else if (arg == "--name") {
            error = takesValue(o.serviceName);
            if (!error && !IsValidChainName(*o.serviceName))
                return UsageError{"--name '" + *o.serviceName + "': a service's name is letters, digits, '_' and '-'"};
        } else if (arg == "--username") {
            error = takesValue(o.username);
        } else if (arg == "--password-file") {
            error = takesValue(o.passwordFile);
        } else if (arg == "--ca-file") {
            error = takesValue(o.caFile);
        } else if (arg == "--password") {
            // A command line is visible to every user of the machine.
            return UsageError{
                "--password is not taken: give the password in a file (--password-file) or in "
                "MORVANE_MQTT_PASSWORD"};
        } else {
            return UsageError{"unknown argument '" + arg + "'"};
        }
        if (error) return *error;
        // Checked only after the option has been handled, so "--help=x" is refused even though
        // o.help is already set.
        if (inlineValue && (arg == "--help" || arg == "--version" || arg == "--no-discovery" || arg == "-h"))
            return UsageError{arg + " takes no value"};
    }
    return o;
}

// This text names every option and topic, so it must be kept in step with ParseArguments and the
// chain's topics.
std::string HelpText() {
    return R"(Usage: morvaned [--config FILE] [--broker URL] [--chain NAME=PORT]... [--prefix P]
                [--discovery-prefix P | --no-discovery] [--poll SECONDS] [--queue-limit N]
                [--name SERVICE]
                [--username USER] [--password-file FILE] [--ca-file FILE]
       morvaned --help | --version

Serves chains of 8-channel serial relay cards on an MQTT broker, so that many
clients (dashboards, scripts, relayctl -p mqtt://BROKER/CHAIN) share one line.
Each chain's port is held by the service; its exchanges run one at a time in
the order they arrive, and chains run in parallel.

  --config FILE          the configuration file (chains, relay names, [mqtt])
  --broker URL           mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883);
                         default mqtt://localhost
  --chain NAME=PORT      serve the chain NAME ([A-Za-z0-9_-]+) on PORT (a device,
                         rfc2217://HOST:PORT or socket://HOST:PORT); repeatable
  --prefix P             the topics' prefix (default morvane)
  --discovery-prefix P   Home Assistant discovery under P (default homeassistant)
  --no-discovery         no discovery messages
  --poll SECONDS         read every card's relays this often (default 10)
  --queue-limit N        requests that may wait on one chain (default 4096);
                         more are refused with an error answer
  --name SERVICE         this service's name in its status topic (default the
                         host name)
  --username USER        the broker's user name
  --password-file FILE   the broker's password, the file's first line; or set
                         MORVANE_MQTT_PASSWORD (never on the command line)
  --ca-file FILE         the certificate authority for mqtts://

Topics (P the prefix): P/service/SERVICE/status, P/CHAIN/status, P/CHAIN/info,
P/CHAIN/CARD/RELAY/state and /set (ON, OFF, TOGGLE), P/CHAIN/CARD/state and
state/set (a byte), P/CHAIN/cmd (one relayctl batch line; the answer, relayctl's
JSON, goes to the request's response topic or to P/CHAIN/result) and
P/CHAIN/error.

SIGTERM or SIGINT: offline is published and every port given back. SIGHUP
reads the configuration file again, chains and [mqtt] settings.
)";
}

}  // namespace morvaned
