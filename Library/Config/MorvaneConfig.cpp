/*
 * Reads the morvane TOML configuration into the plain Configuration, Chain and Mqtt values and
 * reports any failure as an Error value instead. LoadConfiguration picks a file: the one given,
 * then $MORVANE_CONFIG, then the searched places. ReadFile loads its text, and ParseConfiguration
 * runs toml++ on it before ParseDocument walks the tables in file order through ParseChain,
 * ParseRelays and ParseMqtt. Those helpers throw a Fault carrying a line and a message, and
 * ParseConfiguration is where it is caught and paired with the file name. The lookup methods are
 * linear scans that return the first match or null.
 */
#include "MorvaneConfig.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

// The parser reports through its result rather than by throwing, so that a
// caller built without exceptions in mind never sees one escape from here.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace morvane::config {

// Linear scan that returns the first relay with this name, or null when none matches.
const NamedRelay* Chain::FindRelay(std::string_view name) const {
    for (const auto& relay : relays)
        if (relay.name == name) return &relay;
    return nullptr;
}

// ParseRelays refuses a second name for the same card and relay, so a file-built chain has at most
// one match here.
const NamedRelay* Chain::NameOf(RelayRef ref) const {
    for (const auto& relay : relays)
        if (relay.ref == ref) return &relay;
    return nullptr;
}

// Names are compared exactly, so "Main" and "main" are different chains.
const Chain* Configuration::FindChain(std::string_view name) const {
    for (const auto& chain : chains)
        if (chain.name == name) return &chain;
    return nullptr;
}

std::string Error::Message() const {
    if (line > 0) return file + ":" + std::to_string(line) + ": " + what;
    return file + ": " + what;
}

bool IsValidChainName(std::string_view name) {
    if (name.empty()) return false;
    // Plain character-range tests, so the result does not depend on the locale; "lab-2_a" passes,
    // while "lab 2" and "" fail.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

namespace {

// Thrown inside the parser only and turned into the Error the caller gets.
struct Fault {
    // Line of the offending key or value, clamped by LineOf; 0 when no line applies.
    int line;
    std::string what;
};

int LineOf(const toml::source_region& region) {
    const auto line = region.begin.line;
    // Clamps the parser's wider index to int so that Error::line cannot overflow.
    return line > static_cast<toml::source_index>(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                                   : static_cast<int>(line);
}

// Gives the article-prefixed type name used in messages such as "port must be a string, not an
// integer".
std::string TypeName(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "an unknown value";
    }
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The parser keeps a table's keys sorted; the file's order is the order of
// the keys' places in it.
std::vector<std::pair<const toml::key*, const toml::node*>> InFileOrder(const toml::table& table) {
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto& pa = a.first->source().begin;
        const auto& pb = b.first->source().begin;
        return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return entries;
}

// Always throws; `known` lists the accepted keys so that the message shows what was meant.
[[noreturn]] void UnknownKey(const toml::key& key, std::string_view where, std::string_view known) {
    throw Fault{LineOf(key.source()), "unknown key " + Quoted(key.str()) + " in " + std::string(where) +
                                          " (known: " + std::string(known) + ")"};
}

const toml::table& TableOf(const toml::node& node, std::string_view what) {
    // Returns a reference into the parsed document, which must outlive the result.
    if (const auto* table = node.as_table()) return *table;
    throw Fault{LineOf(node.source()), std::string(what) + " must be a table, not " + TypeName(node)};
}

std::string StringOf(const toml::node& node, std::string_view what) {
    if (const auto* text = node.as_string()) return text->get();
    throw Fault{LineOf(node.source()), std::string(what) + " must be a string, not " + TypeName(node)};
}

// One decimal number of the "CARD.RELAY" form; leading zeros are harmless,
// signs, spaces and anything else are not.
std::optional<unsigned> DecimalPart(std::string_view text) {
    // Nine digits at most keeps any value below 10^9, within unsigned, before the range checks
    // run. from_chars refuses signs and spaces for unsigned, and the end check refuses trailing
    // text, so "2 " and "+2" both fail.
    if (text.empty() || text.size() > 9) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

RelayRef ParseRelayRef(const toml::node& node, std::string_view relayName) {
    const std::string what = "relay " + Quoted(relayName);
    const std::string text = StringOf(node, what);
    // Only the first dot splits. "2.8" gives card 2 and relay 8; "2.8.1" leaves "8.1" as the relay
    // part, which DecimalPart rejects.
    const auto dot = text.find('.');
    const auto card = dot == std::string::npos ? std::nullopt : DecimalPart(std::string_view(text).substr(0, dot));
    const auto relay = dot == std::string::npos ? std::nullopt : DecimalPart(std::string_view(text).substr(dot + 1));
    // A missing dot and a non-numeric part give the same format message; only well-formed numbers
    // reach the range checks below.
    if (!card || !relay)
        throw Fault{LineOf(node.source()),
                    what + ": " + Quoted(text) + " is not CARD.RELAY (a card 1..255 and a relay 1..8, as \"2.8\")"};
    if (*card < 1 || *card > 255)
        throw Fault{LineOf(node.source()), what + ": card " + std::to_string(*card) + " is not in 1..255"};
    if (*relay < 1 || *relay > 8)
        throw Fault{LineOf(node.source()), what + ": relay " + std::to_string(*relay) + " is not in 1..8"};
    // The casts are exact because both values were just checked against 1..255 and 1..8.
    return RelayRef{static_cast<std::uint8_t>(*card), static_cast<std::uint8_t>(*relay)};
}

std::vector<NamedRelay> ParseRelays(const toml::table& table, const std::string& where) {
    std::vector<NamedRelay> relays;
    for (const auto& [key, node] : InFileOrder(table)) {
        // TOML allows a quoted empty key (""), which would give a relay no usable name.
        if (key->str().empty()) throw Fault{LineOf(key->source()), "a relay in " + where + " has an empty name"};
        const RelayRef ref = ParseRelayRef(*node, key->str());
        // One relay under two names would make the name shown for it a matter
        // of chance.
        for (const auto& earlier : relays)
            if (earlier.ref == ref)
                throw Fault{LineOf(node->source()), "relay " + std::to_string(ref.card) + "." +
                                                        std::to_string(ref.relay) + " is named twice in " + where +
                                                        ": " + Quoted(earlier.name) + " and " + Quoted(key->str())};
        // Appending in InFileOrder order is what keeps Chain::relays in file order.
        relays.push_back(NamedRelay{std::string(key->str()), ref});
    }
    return relays;
}

Chain ParseChain(const toml::key& key, const toml::node& node) {
    // The chain name is checked before the body, so a bad name is reported even if its table is
    // fine.
    if (!IsValidChainName(key.str()))
        throw Fault{LineOf(key.source()),
                    "chain name " + Quoted(key.str()) + " may hold only letters A-Z and a-z, digits, \"_\" and \"-\""};
    Chain chain;
    chain.name = std::string(key.str());
    const std::string where = "[chains." + chain.name + "]";
    const auto& table = TableOf(node, where);
    // "port" is required and must not be empty, while "relays" may be left out, which leaves the
    // chain with no relays.
    bool havePort = false;
    for (const auto& [itemKey, item] : InFileOrder(table)) {
        if (itemKey->str() == "port") {
            chain.port = StringOf(*item, where + " port");
            if (chain.port.empty()) throw Fault{LineOf(item->source()), where + " port is empty"};
            havePort = true;
        } else if (itemKey->str() == "relays")
            chain.relays =
                ParseRelays(TableOf(*item, "[chains." + chain.name + ".relays]"), "[chains." + chain.name + ".relays]");
        else
            UnknownKey(*itemKey, where, "port, relays");
    }
    if (!havePort)
        throw Fault{LineOf(table.source().begin.line > 0 ? table.source() : key.source()), where + " has no port"};
    return chain;
}

Mqtt ParseMqtt(const toml::table& table) {
    Mqtt mqtt;
    // Maps each string key to the optional member it fills, so one branch handles all seven string
    // keys.
    const std::pair<const char*, std::optional<std::string> Mqtt::*> texts[] = {
        {"broker", &Mqtt::broker},   {"username", &Mqtt::username}, {"password_file", &Mqtt::password_file},
        {"ca_file", &Mqtt::ca_file}, {"prefix", &Mqtt::prefix},     {"discovery_prefix", &Mqtt::discovery_prefix},
        {"name", &Mqtt::name},
    };
    for (const auto& [key, node] : InFileOrder(table)) {
        const auto text = std::find_if(std::begin(texts), std::end(texts),
                                       [&](const auto& entry) { return key->str() == entry.first; });
        if (text != std::end(texts))
            mqtt.*(text->second) = StringOf(*node, "[mqtt] " + std::string(key->str()));
        else if (key->str() == "discovery") {
            if (!node->is_boolean())
                throw Fault{LineOf(node->source()), "[mqtt] discovery must be true or false, not " + TypeName(*node)};
            mqtt.discovery = node->as_boolean()->get();
        } else if (key->str() == "poll") {
            // is_number accepts both integers and floats, so poll = 5 and poll = 2.5 both work;
            // value<double> converts the integer.
            if (!node->is_number())
                throw Fault{LineOf(node->source()), "[mqtt] poll must be a number of seconds, not " + TypeName(*node)};
            mqtt.poll = node->value<double>();
        } else if (key->str() == "password")
            // The password never stands in the file itself.
            throw Fault{LineOf(key->source()), "[mqtt] takes no password: name a file holding it with password_file"};
        else
            UnknownKey(*key, "[mqtt]",
                       "broker, username, password_file, ca_file, prefix, discovery_prefix, name, discovery, poll");
    }
    return mqtt;
}

Configuration ParseDocument(const toml::table& root) {
    Configuration configuration;
    // Sections that are left out keep their defaults, so an empty file yields no chains and an
    // Mqtt with nothing set.
    for (const auto& [key, node] : InFileOrder(root)) {
        if (key->str() == "chains")
            for (const auto& [chainKey, chainNode] : InFileOrder(TableOf(*node, "chains")))
                configuration.chains.push_back(ParseChain(*chainKey, *chainNode));
        else if (key->str() == "mqtt")
            configuration.mqtt = ParseMqtt(TableOf(*node, "[mqtt]"));
        else
            UnknownKey(*key, "the file", "chains, mqtt");
    }
    return configuration;
}

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset, so MORVANE_CONFIG="" falls back to the search.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The places searched when no file is named, in order.
std::vector<std::string> SearchedFiles() {
    std::vector<std::string> files;
#ifdef _WIN32
    // Without APPDATA the Windows list is empty, and LoadConfiguration then returns an empty
    // configuration.
    if (const auto appData = Environment("APPDATA")) files.push_back(*appData + "\\Morvane\\morvane.toml");
#else
    // A relative XDG_CONFIG_HOME is to be ignored, as the XDG rules say.
    const auto xdg = Environment("XDG_CONFIG_HOME");
    // Only an absolute XDG_CONFIG_HOME is used; otherwise HOME is tried, and the /etc file is
    // always searched last.
    if (xdg && xdg->front() == '/')
        files.push_back(*xdg + "/morvane/morvane.toml");
    else if (const auto home = Environment("HOME"))
        files.push_back(*home + "/.config/morvane/morvane.toml");
    files.push_back("/etc/morvane/morvane.toml");
#endif
    return files;
}

enum class ReadOutcome { Read, Missing, Failed };

ReadOutcome ReadFile(const std::string& file, std::string& text, int& error) {
    std::FILE* stream = std::fopen(file.c_str(), "rb");
    if (stream == nullptr) {
        error = errno;
        // Missing means nothing is at that path (ENOENT, or a path part that is not a directory),
        // so the search may go on to the next place. Any other failure, such as EACCES, ends the
        // search.
        return error == ENOENT || error == ENOTDIR ? ReadOutcome::Missing : ReadOutcome::Failed;
    }
    char buffer[8192];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, count);
    // A directory opens on some systems and fails only on reading.
    const bool failed = std::ferror(stream) != 0;
    // errno is not guaranteed to be set by fread, so EIO stands in when it is 0, and the caller
    // still gets a real reason for strerror.
    error = failed ? (errno != 0 ? errno : EIO) : 0;
    std::fclose(stream);
    return failed ? ReadOutcome::Failed : ReadOutcome::Read;
}

}  // namespace

std::variant<Configuration, Error> ParseConfiguration(std::string_view text, std::string fileName) {
    // fileName is passed to the parser as the source path of its positions.
    toml::parse_result parsed = toml::parse(text, fileName);
    if (!parsed)
        return Error{std::move(fileName), LineOf(parsed.error().source()), std::string(parsed.error().description())};
    try {
        Configuration configuration = ParseDocument(parsed.table());
        // `file` is set only on success; an empty `file` means no file was read.
        configuration.file = std::move(fileName);
        return configuration;
    } catch (const Fault& fault) {
        return Error{std::move(fileName), fault.line, fault.what};
    }
}

std::string DefaultConfigFile() {
    // A named file is returned without checking that it exists, matching LoadConfiguration, which
    // insists on it.
    if (const auto named = Environment("MORVANE_CONFIG")) return *named;
    const auto files = SearchedFiles();
    for (const auto& file : files)
        if (std::FILE* stream = std::fopen(file.c_str(), "rb")) {
            std::fclose(stream);
            return file;
        } else if (errno != ENOENT && errno != ENOTDIR)
            return file;
    // Nothing was found, so the first searched place is returned for messages; it is empty when
    // the list is.
    return files.empty() ? std::string() : files.front();
}

std::variant<Configuration, Error> LoadConfiguration(const std::optional<std::string>& explicitFile) {
    // A file the user named must be there: a mistyped name would otherwise
    // leave every chain name unknown without saying why.
    std::optional<std::string> named = explicitFile;
    if (!named) named = Environment("MORVANE_CONFIG");
    // A named file is the only candidate; otherwise every searched place is tried in order.
    const std::vector<std::string> files = named ? std::vector<std::string>{*named} : SearchedFiles();
    for (const auto& file : files) {
        std::string text;
        int error = 0;
        switch (ReadFile(file, text, error)) {
        // The first file that reads is parsed and ends the search, even if its parse fails.
        case ReadOutcome::Read: return ParseConfiguration(text, file);
        case ReadOutcome::Missing:
            // A missing file that was named is an error, while a missing searched place just moves
            // on.
            if (named) return Error{file, 0, std::string("cannot read the configuration: ") + std::strerror(error)};
            break;
        case ReadOutcome::Failed:
            // A file that exists but cannot be read stops the search rather than silently falling
            // back to a later place.
            return Error{file, 0, std::string("cannot read the configuration: ") + std::strerror(error)};
        }
    }
    return Configuration{};
}

}  // namespace morvane::config
