// The configuration file's parser over any text. Besides not crashing, what
// it accepts must hold what it promises (valid chain names, ports, relays in
// range, each relay under one name, every name found again by the lookups),
// and the configuration written back as TOML must parse to the same thing:
// nothing is lost, invented or reordered on the way.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "MorvaneConfig.h"

namespace {

using namespace morvane::config;

// Prints what broke and aborts; libFuzzer treats the abort as a crash and keeps the input that
// caused it.
[[noreturn]] void Fail(const char* what, const std::string& detail) {
    std::fprintf(stderr, "config fuzzer: %s: %s\n", what, detail.c_str());
    std::abort();
}
#define CHECK(condition, detail)                    \
    do {                                            \
        if (!(condition)) Fail(#condition, detail); \
    } while (0)

// A TOML basic string; every control character escaped.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// NaN and infinities use TOML's own spellings; %.17g gives enough significant digits for a double
// to read back to the same value.
std::string Number(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    std::string out = text;
    // TOML tells a float from an integer by its point or exponent.
    if (out.find_first_of(".eE") == std::string::npos) out += ".0";
    return out;
}

// Only optional keys that are set are written, so a key left out of the first text stays absent
// after the re-parse.
std::string Write(const Configuration& c) {
    std::string out = "[mqtt]\n";
    const auto text = [&](const char* key, const std::optional<std::string>& value) {
        if (value) out += std::string(key) + " = " + Quote(*value) + "\n";
    };
    text("broker", c.mqtt.broker);
    text("username", c.mqtt.username);
    text("password_file", c.mqtt.password_file);
    text("ca_file", c.mqtt.ca_file);
    text("prefix", c.mqtt.prefix);
    text("discovery_prefix", c.mqtt.discovery_prefix);
    text("name", c.mqtt.name);
    if (c.mqtt.discovery) out += std::string("discovery = ") + (*c.mqtt.discovery ? "true" : "false") + "\n";
    if (c.mqtt.poll) out += "poll = " + Number(*c.mqtt.poll) + "\n";
    for (const Chain& chain : c.chains) {
        // Chain names go into the table headers unquoted; a name that could not stand there would
        // make the re-parse fail or differ, and the caller reports either.
        out += "[chains." + chain.name + "]\nport = " + Quote(chain.port) + "\n";
        out += "[chains." + chain.name + ".relays]\n";
        for (const NamedRelay& r : chain.relays)
            out += Quote(r.name) + " = \"" + std::to_string(r.ref.card) + "." + std::to_string(r.ref.relay) + "\"\n";
    }
    return out;
}

// Both absent counts as equal and one absent as different; NaN never equals itself, so two NaNs
// are matched explicitly.
bool SamePoll(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return !a && !b;
    return (std::isnan(*a) && std::isnan(*b)) || *a == *b;
}

// Compares element by element in order, so chains or relays that come back reordered count as a
// difference.
bool Same(const Configuration& a, const Configuration& b) {
    if (a.chains.size() != b.chains.size()) return false;
    for (std::size_t i = 0; i < a.chains.size(); ++i) {
        const Chain& x = a.chains[i];
        const Chain& y = b.chains[i];
        if (x.name != y.name || x.port != y.port || x.relays.size() != y.relays.size()) return false;
        for (std::size_t j = 0; j < x.relays.size(); ++j)
            if (x.relays[j].name != y.relays[j].name || !(x.relays[j].ref == y.relays[j].ref)) return false;
    }
    const Mqtt& m = a.mqtt;
    const Mqtt& n = b.mqtt;
    return m.broker == n.broker && m.username == n.username && m.password_file == n.password_file &&
           m.ca_file == n.ca_file && m.prefix == n.prefix && m.discovery_prefix == n.discovery_prefix &&
           m.name == n.name && m.discovery == n.discovery && SamePoll(m.poll, n.poll);
}

void CheckPromises(const Configuration& c) {
    CHECK(c.file == "fuzz.toml", c.file);
    for (const Chain& chain : c.chains) {
        CHECK(IsValidChainName(chain.name), chain.name);
        // The check is on pointer identity, not just on finding a chain: if two chains shared a
        // name, the lookup would return the first for both and the second would fail.
        CHECK(c.FindChain(chain.name) == &chain, chain.name);
        CHECK(!chain.port.empty(), chain.name);
        for (const NamedRelay& r : chain.relays) {
            CHECK(!r.name.empty(), chain.name);
            CHECK(r.ref.card >= 1 && r.ref.relay >= 1 && r.ref.relay <= 8, r.name);
            CHECK(chain.FindRelay(r.name) == &r, r.name);
            // NameOf must return this very entry, so a relay listed under two names fails on the
            // second one.
            CHECK(chain.NameOf(r.ref) == &r, r.name);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The same file name is passed on both parses, so the errors and the configuration can be
    // checked for carrying it.
    const auto result = ParseConfiguration(text, "fuzz.toml");
    if (const auto* error = std::get_if<Error>(&result)) {
        CHECK(error->file == "fuzz.toml", error->file);
        CHECK(error->line >= 0, error->what);
        CHECK(!error->what.empty(), "an error that says nothing");
        // rfind at position 0 is a prefix test: the message must begin with the file name.
        CHECK(error->Message().rfind("fuzz.toml:", 0) == 0, error->Message());
        return 0;
    }
    const Configuration& first = std::get<Configuration>(result);
    CheckPromises(first);
    // Writes the accepted configuration back as TOML and parses it again; a refusal or any
    // difference means something was lost, invented or reordered.
    const std::string written = Write(first);
    const auto again = ParseConfiguration(written, "fuzz.toml");
    if (const auto* error = std::get_if<Error>(&again))
        Fail("written back, it is refused", error->Message() + "\n" + written);
    CHECK(Same(first, std::get<Configuration>(again)), written);
    return 0;
}
