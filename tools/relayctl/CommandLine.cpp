/*
 * Turns relayctl's arguments and its batch lines into an Invocation, and writes the help texts
 * from the same command table. ParseCommandLine walks the arguments once. Words that look like
 * options are looked up in the long option table (short letters map onto long names) and handed to
 * their apply function, which may read what earlier options left in OptionState. The other words
 * are kept and, after the checks between options, bound to a command by BindCommand.
 * ParseBatchLine splits one line into words and binds them the same way, on a copy of the run's
 * options. ResolveRelayName runs once a chain is known and turns a relay name into its card and
 * relay.
 */
#include "CommandLine.h"

#include <cstdio>

#include "MorvaneConfig.h"
#include "NetPortName.h"
#include "RelayProtocol.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace relayctl {

namespace {

// The bounds and number form that one argument kind is parsed with; low and high are checked after
// ParseByte, whose own limit is 0 to 255.
struct ArgRange {
    unsigned low;
    unsigned high;
    NumberForm form;
};

// Duration has no byte range; BindCommand parses durations itself, so that case only falls through
// to the default.
ArgRange RangeOf(ArgKind kind) {
    switch (kind) {
    case ArgKind::Address: return {0, 255, NumberForm::Plain};
    case ArgKind::CardAddress: return {1, 255, NumberForm::Plain};
    case ArgKind::Relay: return {1, 8, NumberForm::Plain};
    case ArgKind::Bits: return {0, 255, NumberForm::Bits};
    case ArgKind::Options: return {0, 3, NumberForm::Bits};
    case ArgKind::Command: return {0, 8, NumberForm::Plain};
    case ArgKind::Duration: break;
    }
    return {0, 255, NumberForm::Plain};
}

// Each kind's range in words, appended after "expected" in argument errors from both the command
// line and batch lines.
const char* RangeText(ArgKind kind) {
    switch (kind) {
    case ArgKind::Address: return "a card address from 0 (all cards) to 255";
    case ArgKind::CardAddress:
        return "the address of one card, from 1 to 255 (a query cannot be broadcast to address 0)";
    case ArgKind::Relay: return "a relay number from 1 to 8";
    case ArgKind::Bits: return "a byte from 0 to 255";
    case ArgKind::Options: return "options from 0 to 3";
    case ArgKind::Command: return "a command code from 0 to 8 or its name (NO_OPERATION ... TOGGLE)";
    case ArgKind::Duration: return "a duration from 1ms to 1 hour, such as 500ms, 2s or 1.5s";
    }
    return "";
}

std::optional<Byte> ParseArg(const ArgSpec& spec, std::string_view text, std::string& error) {
    // A command may be given by its name, matched exactly and case-sensitively against the code
    // table: "TOGGLE" gives its index, while "toggle" falls through to the number parser and is
    // refused there.
    if (spec.kind == ArgKind::Command) {
        for (std::size_t code = 0; code < kRelayCommandCount; ++code) {
            if (text == kRelayCommandNames[code]) return static_cast<Byte>(code);
        }
    }
    const ArgRange range = RangeOf(spec.kind);
    std::string why;
    const auto value = ParseByte(text, range.form, &why);
    // Parse errors and range errors are told apart: a relay of 9 parses and is then out of range
    // for 1 to 8, while x fails to parse and carries ParseByte's reason.
    if (!value) {
        error = std::string(spec.name) + " " + Quote(text) + ": " + why + "; expected " + RangeText(spec.kind);
        return std::nullopt;
    }
    if (*value < range.low || *value > range.high) {
        error = std::string(spec.name) + " " + Quote(text) + " is out of range; expected " + RangeText(spec.kind);
        return std::nullopt;
    }
    return value;
}

// Global options take the forms --name and --name=value.
struct Option {
    std::string_view name;
    std::optional<std::string_view> inlineValue;
};

Option SplitOption(std::string_view arg) {
    // Only the first '=' splits: "--port=a=b" gives the value "a=b", and "--wait=" gives a value
    // that is present but empty.
    const auto eq = arg.find('=');
    if (eq == std::string_view::npos) return {arg, std::nullopt};
    return {arg.substr(0, eq), arg.substr(eq + 1)};
}

bool LooksLikeOption(std::string_view arg) {
    // A lone "-" is not an option, so it stays a positional word meaning standard input.
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') return true;
    // "-5" is left to the number parser, which says that signs are refused.
    return arg.size() >= 2 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

}  // namespace

const std::vector<CommandSpec>& Commands() {
    // Built once, on first use. Its order is the order of the help listing, and FindCommand
    // returns the first entry whose name or alias matches; a null alias means the command has no
    // upper-case alias.
    static const std::vector<CommandSpec> commands = {
        {Operation::Setup,
         "setup",
         "SETUP",
         {},
         "show the SETUP exchange and the highest address",
         "Every run starts with SETUP, which the cards answer with their addresses.\n"
         "This command runs nothing more: it prints that exchange and the highest\n"
         "card address learned from it (0 when no card answered).\n"},
        {Operation::On,
         "on",
         nullptr,
         {{ArgKind::Address, "ADDR", false}, {ArgKind::Relay, "RELAY", false}},
         "switch one relay on, the others unchanged",
         "Sends SET_SINGLE with the bit of RELAY (1 to 8) to card ADDR; ADDR 0\n"
         "reaches every card.\n"},
        {Operation::Off,
         "off",
         nullptr,
         {{ArgKind::Address, "ADDR", false}, {ArgKind::Relay, "RELAY", false}},
         "switch one relay off, the others unchanged",
         "Sends DEL_SINGLE with the bit of RELAY (1 to 8) to card ADDR; ADDR 0\n"
         "reaches every card.\n"},
        {Operation::AllOn,
         "all-on",
         nullptr,
         {{ArgKind::Address, "ADDR", true}},
         "switch all eight relays on",
         "Sends SET_PORT with 255 to card ADDR, or to every card without ADDR.\n"},
        {Operation::AllOff,
         "all-off",
         nullptr,
         {{ArgKind::Address, "ADDR", true}},
         "switch all eight relays off",
         "Sends SET_PORT with 0 to card ADDR, or to every card without ADDR.\n"},
        {Operation::Toggle,
         "toggle",
         "TOGGLE",
         {{ArgKind::Address, "ADDR", true}, {ArgKind::Bits, "MASK", false}},
         "change over the relays of MASK, others unchanged",
         "Sends TOGGLE with MASK (bit n - 1 is relay n; 0b binary is handy here)\n"
         "to card ADDR, or to every card without ADDR.\n"},
        {Operation::Set,
         "set",
         "SET_PORT",
         {{ArgKind::Address, "ADDR", false}, {ArgKind::Bits, "BYTE", false}},
         "set all eight relays from BYTE",
         "Sends SET_PORT with BYTE (bit n - 1 is relay n) to card ADDR; ADDR 0\n"
         "reaches every card.\n"},
        {Operation::Status,
         "status",
         "GET_PORT",
         {{ArgKind::CardAddress, "ADDR", false}},
         "read the relay states of one card",
         "Sends GET_PORT to card ADDR and prints the status byte of its answer as\n"
         "relay states, relay 8 to 1. Fails when the card does not answer.\n"},
        {Operation::SetOptions,
         "set-options",
         "SET_OPTION",
         {{ArgKind::Address, "ADDR", false}, {ArgKind::Options, "VALUE", false}},
         "set the option bits (0 to 3)",
         "Sends SET_OPTION with VALUE to card ADDR; ADDR 0 reaches every card.\n"
         "What the option bits mean is the card's business.\n"},
        {Operation::Options,
         "options",
         "GET_OPTION",
         {{ArgKind::CardAddress, "ADDR", false}},
         "read the option byte of one card",
         "Sends GET_OPTION to card ADDR and prints the option byte of its answer,\n"
         "bit 8 to 1. Fails when the card does not answer.\n"},
        {Operation::Send,
         "send",
         nullptr,
         {{ArgKind::Command, "COMMAND", false}, {ArgKind::Address, "ADDR", false}, {ArgKind::Bits, "DATA", false}},
         "send one composed frame",
         "Composes the frame COMMAND, ADDR, DATA in the driver's write frame and\n"
         "sends it with its checksum completed. COMMAND is a code from 0 to 8 or\n"
         "its name: NO_OPERATION, SETUP, GET_PORT, SET_PORT, GET_OPTION,\n"
         "SET_OPTION, SET_SINGLE, DEL_SINGLE, TOGGLE. ADDR must not be above the\n"
         "highest card address.\n"},
        {Operation::Pulse,
         "pulse",
         nullptr,
         {{ArgKind::Address, "ADDR", false}, {ArgKind::Relay, "RELAY", false}, {ArgKind::Duration, "DURATION", false}},
         "switch one relay on, wait DURATION, switch it off",
         "Sends SET_SINGLE, waits DURATION from the end of that exchange, then sends\n"
         "DEL_SINGLE; the other relays stay as they are. DURATION is 1ms to 1 hour:\n"
         "500ms, 2s, 1.5s. Interrupted (Ctrl+C, SIGTERM) while it waits, it still\n"
         "switches the relay off, then exits with 130.\n"},
        {Operation::Cycle,
         "cycle",
         nullptr,
         {{ArgKind::Address, "ADDR", false}, {ArgKind::Relay, "RELAY", false}, {ArgKind::Duration, "DURATION", false}},
         "switch one relay off, wait DURATION, switch it on",
         "The power cycle of a device: sends DEL_SINGLE, waits DURATION from the end\n"
         "of that exchange, then sends SET_SINGLE; the other relays stay as they\n"
         "are. Interrupted (Ctrl+C, SIGTERM) while it waits, it still switches the\n"
         "relay on, then exits with 130.\n"},
        {Operation::Sleep,
         "sleep",
         nullptr,
         {{ArgKind::Duration, "DURATION", false}},
         "wait DURATION: a pause between batch lines",
         "Sends nothing and waits DURATION, 1ms to 1 hour (500ms, 2s, 1.5s), so that\n"
         "a batch can time its lines: on 1 1, sleep 200ms, off 1 1. Interrupted\n"
         "(Ctrl+C, SIGTERM), the batch ends there with exit status 130.\n"},
    };
    return commands;
}

const CommandSpec* FindCommand(std::string_view name) {
    for (const auto& command : Commands()) {
        // Names and aliases match exactly, so "Set" finds nothing while "set" and "SET_PORT" find
        // the same entry.
        if (name == command.name || (command.alias != nullptr && name == command.alias)) return &command;
    }
    return nullptr;
}

// When why is not null it receives the reason for a refusal; a value that is returned is never
// above 255.
std::optional<Byte> ParseByte(std::string_view text, NumberForm form, std::string* why) {
    auto fail = [why](const char* reason) -> std::optional<Byte> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    if (text.empty()) return fail("empty");
    // A sign is refused with a reason of its own rather than as "not a number", so "-5", which
    // LooksLikeOption leaves positional, gets a clear message.
    if (text[0] == '-' || text[0] == '+') return fail("no sign is allowed");

    unsigned base = 10;
    std::string_view digits = text;
    // The prefix picks the base: "0x1F" is 31 in any form, "0b101" is 5 only where form is Bits,
    // and a lone "0" passes because each prefix test needs two characters.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        digits = text.substr(2);
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
        if (form != NumberForm::Bits) return fail("binary is only taken for masks and bytes");
        base = 2;
        digits = text.substr(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        // In C and in shells a leading zero means octal; refusing it keeps
        // "010" from meaning 10 to us and 8 to the person who typed it.
        return fail("a leading zero is ambiguous (octal?)");
    }
    // "0x" and "0b" alone leave no digits.
    if (digits.empty()) return fail("no digits after the prefix");

    unsigned value = 0;
    for (char c : digits) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return fail("not a number");
        }
        // A digit at or above the base is refused here, and that covers every hex letter in
        // decimal or binary: "1a" and "0b102" are not numbers.
        if (digit >= base) return fail("not a number");
        value = value * base + digit;
        // Checked per digit, so a long string of digits cannot overflow.
        if (value > 255) return fail("above 255");
    }
    return static_cast<Byte>(value);
}

std::string DurationText(std::chrono::microseconds duration) {
    // Microseconds are shown as milliseconds with three decimals: 1500000 becomes "1500.000ms",
    // and 1000 becomes "1.000ms".
    const long long us = duration.count();
    char text[32];
    std::snprintf(text, sizeof text, "%lld.%03lldms", us / 1000, us % 1000);
    return text;
}

std::optional<std::chrono::microseconds> ParseDuration(std::string_view text, std::string* why) {
    auto fail = [why](const char* reason) -> std::optional<std::chrono::microseconds> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    long long scale;  // microseconds a unit
    // "ms" is tested before "s", since every text ending in "ms" also ends in 's'.
    if (text.ends_with("ms")) {
        scale = 1000;
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        scale = 1000000;
        text.remove_suffix(1);
    } else {
        return fail("no unit (ms or s)");
    }
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // A whole part is required, and a point must have digits after it: ".5s" and "2.s" are
    // refused, while "2s" and "2.0s" are taken.
    if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return fail("not a number");
    long long micros = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return fail("not a number");
        micros = micros * 10 + (c - '0');
        // Checked per digit, so a long string of digits cannot overflow.
        if (micros > kMaxDuration.count()) return fail("longer than 1 hour");
    }
    // The whole part is scaled first, and each digit of the fraction then adds its share of one
    // unit, the place shrinking tenfold each time: "1.5s" gives 1000000 + 5 × 100000 = 1500000
    // microseconds.
    micros *= scale;
    long long place = scale;
    for (char c : fraction) {
        if (c < '0' || c > '9') return fail("not a number");
        place /= 10;
        // Once the place reaches 0, only zeros may follow: "1.0005ms" asks for half a microsecond
        // and is refused, while "1.0000ms" is taken.
        if (place == 0 && c != '0') return fail("finer than a microsecond");
        micros += (c - '0') * place;
    }
    // The limits are checked on the total: "3600.001s" is over the hour, and "0.5ms" gives 500
    // microseconds, which is under 1 ms.
    if (micros > kMaxDuration.count()) return fail("longer than 1 hour");
    if (micros < 1000) return fail("shorter than 1ms");
    return std::chrono::microseconds(micros);
}

namespace {

// Binds the command and its arguments (the words after the options) to
// `inv`; a usage error when they do not fit the command.
std::optional<UsageError> BindCommand(Invocation& inv, std::span<const std::string_view> words) {
    // words[0] is the command; an unknown one is an error even with --help.
    inv.command = FindCommand(words.front());
    if (inv.command == nullptr) return UsageError{"unknown command " + Quote(words.front())};
    // When help is asked for, the arguments are not judged at all, so "on --help" and "on x y z
    // --help" both show the command's help.
    if (inv.help) return std::nullopt;

    const auto& specs = inv.command->args;
    const std::size_t given = words.size() - 1;
    // ADDR RELAY or one relay name: "on 2 8", "on 'DUT power'". A word that
    // starts with a digit is an address, and "on 2" one argument short.
    const bool takesRelay = specs.size() >= 2 && specs[0].kind == ArgKind::Address && specs[1].kind == ArgKind::Relay;
    // An empty word counts as a name, so that it is refused below with its own message.
    const bool named = given >= 1 && (words[1].empty() || !(words[1][0] >= '0' && words[1][0] <= '9'));
    // The name form needs exactly one word fewer than the specs, the name standing for ADDR and
    // RELAY together: "pulse 'DUT power' 2s" has two words for three specs. "on 2" starts with a
    // digit, so it goes on to the count check and is one argument short.
    if (takesRelay && named && given == specs.size() - 1) {
        inv.relayName = std::string(words[1]);
        if (inv.relayName->empty())
            return UsageError{std::string(inv.command->name) + ": an empty relay name", inv.command};
        // The specs after ADDR RELAY are parsed as durations, spec i from words[i], because the
        // name fills two specs with one word; in the table only pulse and cycle have such a spec.
        for (std::size_t i = 2; i < specs.size(); ++i) {
            std::string why;
            const auto duration = ParseDuration(words[i], &why);
            if (!duration) {
                return UsageError{std::string(inv.command->name) + ": " + specs[i].name + " " + Quote(words[i]) + ": " +
                                      why + "; expected " + RangeText(specs[i].kind),
                                  inv.command};
            }
            inv.duration = *duration;
        }
        return std::nullopt;
    }
    std::size_t optional = 0;
    for (const auto& spec : specs) optional += spec.optional ? 1 : 0;
    // The count must lie between the number of required specs and the number of all specs: all-on
    // takes zero or one word, toggle one or two.
    if (given > specs.size() || given < specs.size() - optional) {
        return UsageError{
            std::string(inv.command->name) + ": " + (given > specs.size() ? "too many arguments" : "too few arguments"),
            inv.command};
    }
    // The leading optional arguments are the ones left out: "toggle MASK" is
    // the broadcast form of "toggle ADDR MASK".
    std::size_t skip = specs.size() - given;
    std::size_t next = 1;
    // The optional specs met first are skipped while words are missing: toggle with one word skips
    // ADDR, takes the word as MASK and leaves inv.address unset.
    for (const auto& spec : specs) {
        if (spec.optional && skip > 0) {
            --skip;
            continue;
        }
        if (spec.kind == ArgKind::Duration) {
            std::string why;
            const std::string_view word = words[next++];
            const auto duration = ParseDuration(word, &why);
            if (!duration) {
                return UsageError{std::string(inv.command->name) + ": " + spec.name + " " + Quote(word) + ": " + why +
                                      "; expected " + RangeText(spec.kind),
                                  inv.command};
            }
            inv.duration = *duration;
            continue;
        }
        std::string error;
        const auto value = ParseArg(spec, words[next++], error);
        if (!value) return UsageError{std::string(inv.command->name) + ": " + error, inv.command};
        // Address and card address share inv.address, and relay, bits and options share inv.value;
        // in the table each command has at most one spec for each slot, so none overwrites
        // another.
        switch (spec.kind) {
        case ArgKind::Address:
        case ArgKind::CardAddress: inv.address = *value; break;
        case ArgKind::Command: inv.frameCommand = *value; break;
        case ArgKind::Relay:
        case ArgKind::Bits:
        case ArgKind::Options: inv.value = *value; break;
        case ArgKind::Duration: break;
        }
    }
    return std::nullopt;
}

// The short options and the long ones they stand for; those that take a
// value take it as the next argument or glued on ("-p/dev/ttyUSB0").
struct ShortOption {
    char letter;
    std::string_view name;
    bool takesValue;
};
// Each letter maps onto a long name that is looked up in kLongOptions; takesValue only decides
// whether text may be glued on.
constexpr ShortOption kShortOptions[] = {
    {'h', "--help", false}, {'p', "--port", true},   {'s', "--simulate", true},
    {'j', "--json", false}, {'q', "--quiet", false},
};

// What the options seen so far leave for the ones after them to check.
struct OptionState {
    // Records that --port was seen, for the check against a second --port and for the --simulate
    // conflict checked after all options.
    bool portGiven = false;
};

using OptionValue = std::optional<std::string_view>;
using Applied = std::optional<UsageError>;

enum class Takes {
    Nothing,
    Value,       // --name VALUE or --name=VALUE
    GluedValue,  // only --name=VALUE: "--wait status 1" waits the default
};

Applied ApplyPort(Invocation& inv, OptionValue value, OptionState& state) {
    // A second --port is refused, rather than letting the later one win.
    if (state.portGiven) return UsageError{"option --port is given twice"};
    state.portGiven = true;
    // A name that looks like a network port but is none would only fail
    // later, at the open, with a bare "Invalid argument".
    const morvane::ParsedPortName parsed = morvane::ParsePortName(*value);
#if defined(__linux__)
    // A chain served by morvaned; its name is judged where it is used.
    const bool served = morvane::IsServedChainName(*value);
#else
    const bool served = false;
#endif
    // A malformed port name is refused at once, unless IsServedChainName accepts it, which is only
    // asked on Linux.
    if (parsed.kind == morvane::ParsedPortName::Kind::Malformed && !served)
        return UsageError{"--port '" + Printable(*value) + "': " + parsed.problem};
    // The value is present here, since Takes::Value refuses a missing or empty value before any
    // apply function runs.
    inv.port = std::string(*value);
    return std::nullopt;
}

Applied ApplySimulate(Invocation& inv, OptionValue value, OptionState&) {
    if (inv.simulateCards) return UsageError{"option --simulate is given twice"};
    std::string why;
    // A card count is a plain byte: "0x10" gives 16 cards, "0b10" is refused, and 0 gets a reason
    // of its own.
    const auto cards = ParseByte(*value, NumberForm::Plain, &why);
    if (cards && *cards == 0) why = "a chain has at least one card";
    if (!cards || *cards == 0)
        return UsageError{"--simulate " + Quote(*value) + ": " + why + "; expected a number of cards from 1 to 255"};
    inv.simulateCards = cards;
    return std::nullopt;
}

Applied ApplyWait(Invocation& inv, OptionValue value, OptionState&) {
    if (inv.wait) return UsageError{"option --wait is given twice"};
    // The default is set first, so a bare --wait waits kDefaultWaitSeconds and only a value
    // replaces it.
    inv.wait = std::chrono::seconds(kDefaultWaitSeconds);
    if (!value) return std::nullopt;
    std::string why = "not a number";
    // Only digits and points get through, and "s" is then appended so ParseDuration judges the
    // seconds: "2.5" becomes "2.5s", 2500000 microseconds. "2s", "500ms" and the empty value of
    // "--wait=" all fail as not numbers.
    const bool plain = value->find_first_not_of("0123456789.") == std::string_view::npos;
    const auto seconds = plain ? ParseDuration(std::string(*value) + "s", &why) : std::nullopt;
    if (!seconds)
        return UsageError{"--wait=" + Quote(*value) + ": " + why +
                          "; expected seconds from 0.001 to 3600, such as 10 or 2.5"};
    inv.wait = *seconds;
    return std::nullopt;
}

Applied ApplyConfig(Invocation& inv, OptionValue value, OptionState&) {
    if (inv.configFile) return UsageError{"option --config is given twice"};
    inv.configFile = std::string(*value);
    return std::nullopt;
}

Applied ApplyFile(Invocation& inv, OptionValue value, OptionState&) {
    // --file is tracked through inv.source, so a second one is refused; "-" is checked against it
    // only after all options are read.
    if (inv.source == CommandSource::File) return UsageError{"option --file is given twice"};
    inv.source = CommandSource::File;
    inv.file = std::string(*value);
    return std::nullopt;
}

struct LongOption {
    std::string_view name;
    Takes takes;
    Applied (*apply)(Invocation&, OptionValue, OptionState&);
};

template <bool Invocation::*Flag>
Applied SetFlag(Invocation& inv, OptionValue, OptionState&) {
    // Flags may be repeated without error; a second --list sets the same field again.
    inv.*Flag = true;
    return std::nullopt;
}

template <OutputMode Mode>
Applied SetOutput(Invocation& inv, OptionValue, OptionState&) {
    // Repeating the same output mode is allowed, while mixing --json and --quiet is refused in
    // either order.
    if (inv.output != OutputMode::Text && inv.output != Mode)
        return UsageError{"--json and --quiet cannot be used together"};
    inv.output = Mode;
    return std::nullopt;
}

// Looked up by exact name; short letters reach these entries through their long names.
constexpr LongOption kLongOptions[] = {
    {"--help", Takes::Nothing, SetFlag<&Invocation::help>},
    {"--version", Takes::Nothing, SetFlag<&Invocation::version>},
    {"--port", Takes::Value, ApplyPort},
    {"--simulate", Takes::Value, ApplySimulate},
    {"--json", Takes::Nothing, SetOutput<OutputMode::Json>},
    {"--quiet", Takes::Nothing, SetOutput<OutputMode::Quiet>},
    {"--wait", Takes::GluedValue, ApplyWait},
    {"--config", Takes::Value, ApplyConfig},
    {"--list", Takes::Nothing, SetFlag<&Invocation::list>},
    {"--wait-quiet", Takes::Nothing, SetFlag<&Invocation::waitQuiet>},
    {"--file", Takes::Value, ApplyFile},
};

const LongOption* FindLongOption(std::string_view name) {
    for (const LongOption& o : kLongOptions)
        if (o.name == name) return &o;
    return nullptr;
}
}  // namespace

// Options are applied in the order they come, and the first error ends the parse; the checks that
// involve several options or the positional words follow the loop.
ParseResult ParseCommandLine(std::span<const std::string_view> args) {
    Invocation inv;
    std::vector<std::string_view> positional;
    OptionState state;
    bool endOfOptions = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // After "--" every word is positional; before it, options may come anywhere, even after
        // the command's words.
        if (endOfOptions || !LooksLikeOption(arg)) {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            endOfOptions = true;
            continue;
        }
        Option opt = SplitOption(arg);
        // Glued values work only for the listed letters that take one: "-p/dev/ttyUSB0" becomes
        // --port with that value, while "-jq" or an unlisted letter keeps the whole word as its
        // name and is reported as unknown.
        if (arg[1] != '-') {
            // A short option: the letter, and what is glued on to it.
            opt = {arg, std::nullopt};
            for (const auto& s : kShortOptions) {
                if (arg[1] != s.letter) continue;
                if (arg.size() > 2 && !s.takesValue) break;
                opt = {s.name, arg.size() > 2 ? std::optional(arg.substr(2)) : std::nullopt};
            }
        }
        const LongOption* known = FindLongOption(opt.name);
        if (known == nullptr) return UsageError{"unknown option " + Quote(arg)};
        std::optional<std::string_view> value;
        switch (known->takes) {
        case Takes::Nothing:
            // "--json=yes" is refused here.
            if (opt.inlineValue) return UsageError{"option " + std::string(opt.name) + " takes no value"};
            break;
        // --wait never takes the next word, so "--wait status 1" keeps status as the command.
        case Takes::GluedValue: value = opt.inlineValue; break;
        case Takes::Value:
            if (opt.inlineValue) {
                value = opt.inlineValue;
            } else if (i + 1 < args.size() && !LooksLikeOption(args[i + 1])) {
                value = args[++i];
            } else {
                return UsageError{"option " + std::string(opt.name) + " needs a value"};
            }
            // An empty value, as in "--port=" or "--port ''", is refused here for every option
            // that takes one.
            if (value->empty())
                return UsageError{"option " + std::string(opt.name) + " needs a value, not an empty one"};
            break;
        }
        if (auto error = known->apply(inv, value, state)) return *error;
    }

    // Checked after all options, so the order in which --port and --simulate came does not matter.
    if (state.portGiven && inv.simulateCards) return UsageError{"--port and --simulate cannot be used together"};
    // --version outranks everything else on the line, commands and --help included.
    if (inv.version) return inv;
    // --list must stand alone, unless help was asked for, in which case help wins.
    if (inv.list && !inv.help) {
        if (!positional.empty() || inv.source == CommandSource::File)
            return UsageError{"--list lists the configured chains; give no command as well"};
        return inv;
    }

    // "relayctl help [COMMAND]" is the same as --help.
    if (!positional.empty() && positional.front() == "help") {
        inv.help = true;
        positional.erase(positional.begin());
    }
    // "--help -" is taken as plain help, not as a batch.
    if (inv.help && positional.size() == 1 && positional.front() == "-") return inv;
    // "-" must be the only word and cannot be combined with --file.
    if (!positional.empty() && positional.front() == "-" && !inv.help) {
        if (inv.source == CommandSource::File)
            return UsageError{"--file and - (standard input) cannot be used together"};
        if (positional.size() > 1)
            return UsageError{"- reads the commands from standard input; give no command after it"};
        inv.source = CommandSource::StandardInput;
        return inv;
    }
    if (inv.source == CommandSource::File && !inv.help) {
        if (!positional.empty()) return UsageError{"--file reads the commands from a file; give no command as well"};
        return inv;
    }
    // With help and no command the general help follows; without help, a missing command is an
    // error.
    if (positional.empty()) {
        if (inv.help) return inv;
        return UsageError{"no command given"};
    }
    if (auto e = BindCommand(inv, positional)) return *e;
    return inv;
}

std::optional<UsageError> ResolveRelayName(Invocation& inv, const morvane::config::Chain* chain) {
    // Without a given name, the name is only looked up: a command whose second argument is a relay
    // and whose address is set gets that relay's configured name, when the chain has one.
    if (!inv.relayName) {
        const bool takesRelay = inv.command != nullptr && inv.command->args.size() >= 2 &&
                                inv.command->args[1].kind == ArgKind::Relay && inv.address;
        if (chain != nullptr && takesRelay) {
            if (const auto* named = chain->NameOf({*inv.address, inv.value})) inv.relayName = named->name;
        }
        return std::nullopt;
    }
    // A given name cannot be resolved without a chain, since names come only from the
    // configuration.
    if (chain == nullptr) {
        return UsageError{std::string(inv.command->name) + ": relay " + Quote(*inv.relayName) +
                              " is a name, and names come from a chain of the configuration file: "
                              "give its name with --port, or ADDR RELAY",
                          inv.command};
    }
    const auto* named = chain->FindRelay(*inv.relayName);
    if (named == nullptr) {
        std::string known;
        // The error lists every name the chain knows, or says that it names none.
        for (const auto& relay : chain->relays) known += (known.empty() ? "" : ", ") + Quote(relay.name);
        return UsageError{std::string(inv.command->name) + ": chain " + chain->name + " has no relay named " +
                              Quote(*inv.relayName) + (known.empty() ? "; it names none" : "; it names " + known),
                          inv.command};
    }
    // The name sets both the address and the relay, as ADDR RELAY would have.
    inv.address = named->ref.card;
    inv.value = named->ref.relay;
    return std::nullopt;
}

bool IsBlankOrComment(std::string_view line) {
    // Spaces, tabs and carriage returns count as blank, so a CRLF line that holds nothing, or only
    // a '#' comment, is skipped.
    const auto first = line.find_first_not_of(" \t\r");
    return first == std::string_view::npos || line[first] == '#';
}

ParseResult ParseBatchLine(const Invocation& options, std::string_view line) {
    // The length cap is applied before any splitting; the same cap bounds command lines arriving
    // on the service's cmd topic.
    if (line.size() > kMaxBatchLine) {
        return UsageError{"a line of " + std::to_string(line.size()) + " characters; at most " +
                          std::to_string(kMaxBatchLine) + " are read"};
    }
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t\r", at);
        if (at == std::string_view::npos) break;
        // A quote opens a word only at the word's start. The word runs to the next quote, blanks
        // included, and the quotes are dropped; a quote inside a word stays part of it, and a
        // missing closing quote fails the line.
        if (line[at] == '"') {
            // A relay name with blanks in it: "DUT power".
            const auto close = line.find('"', at + 1);
            if (close == std::string_view::npos) return UsageError{"a \" without its closing \""};
            words.push_back(line.substr(at + 1, close - at - 1));
            at = close + 1;
            continue;
        }
        // A plain word runs to the next blank or to the end of the line; min turns npos into the
        // line's size.
        const auto end = std::min(line.find_first_of(" \t\r", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    if (words.empty()) return UsageError{"no command given"};
    for (const auto word : words) {
        // "-" and every word that looks like an option are refused, so each line runs with the
        // run's own options as they are.
        if (word == "-" || LooksLikeOption(word)) {
            return UsageError{"option " + Quote(word) +
                              " in a command line; options go on relayctl's own command line"};
        }
    }
    if (words.front() == "help") return UsageError{"help is not run from a batch; try 'relayctl --help'"};
    // The run's options carry over, while every field that binding a command sets is reset, so
    // this line's command starts from nothing.
    Invocation inv = options;
    inv.help = false;
    inv.version = false;
    inv.command = nullptr;
    inv.address.reset();
    inv.value = 0;
    inv.frameCommand = 0;
    inv.duration = {};
    inv.relayName.reset();
    if (auto e = BindCommand(inv, words)) return *e;
    return inv;
}

bool AsksForJson(std::span<const std::string_view> args) {
    // Only the exact words --json and -j count, and the scan stops at "--"; it reads the raw
    // arguments, so it answers even for arguments that ParseCommandLine refuses.
    for (const auto arg : args) {
        if (arg == "--") return false;
        if (arg == "--json" || arg == "-j") return true;
    }
    return false;
}

std::string UsageLine(const CommandSpec* command) {
    std::string line = "usage: relayctl [--port DEVICE | --simulate N] [--json | --quiet] ";
    // Without a command, the usage names both forms: one command, or a batch from standard input
    // or a file.
    if (command == nullptr) return line + "COMMAND [ARGS]\n       relayctl [options] - | --file PATH\n";
    line += command->name;
    for (const auto& arg : command->args) {
        line += ' ';
        // Optional arguments are shown in brackets, as in all-on [ADDR].
        line += arg.optional ? "[" + std::string(arg.name) + "]" : arg.name;
    }
    return line + "\n";
}

std::string CommandHelp(const CommandSpec& command) {
    std::string text = UsageLine(&command);
    text += "\n";
    std::string summary = command.summary;
    // The summary's first letter is upper-cased to start the sentence; every summary in the table
    // is non-empty.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    text += summary + ".\n";
    text += command.details;
    if (command.alias != nullptr) text += "Also accepted as " + std::string(command.alias) + ".\n";
    text += "Run 'relayctl --help' for the options, number forms and exit statuses.\n";
    return text;
}

std::string ToolHelp() {
    std::string text = UsageLine(nullptr);
    text +=
        "\n"
        "Switches the relays of a chain of 8-channel serial relay cards. Each run\n"
        "opens the port, sends SETUP to learn the chain, runs one command and prints\n"
        "the frames of its exchange: the frame sent, then every frame received, in\n"
        "hexadecimal and decimal, an answer that failed its check marked refused.\n"
        "An exchange ends as soon as the answers the chain owes are in.\n"
        "\n"
        "Batch: with - in place of the command, relayctl reads commands from\n"
        "standard input (--file PATH: from a file), one a line in the command line's\n"
        "syntax ('on 2 8', 'status 1'); blank lines and lines starting with # are\n"
        "skipped. The port is opened and SETUP sent once for all of them, and each\n"
        "result is printed as soon as its command is done (with --json one JSON\n"
        "object a line), so that another program can drive relayctl line by line.\n"
        "A line with a usage error gets an error result and sends nothing.\n"
        "\n"
        "Options:\n"
        "  -p, --port DEVICE  the chain's port (default COM1): COMn (/dev/ttyS(n-1);\n"
        "                     \\\\.\\COMn on Windows), a device path such as\n"
        "                     /dev/ttyUSB0, or a line that ser2net serves on another\n"
        "                     machine: socket://HOST:PORT (raw TCP) or\n"
        "                     rfc2217://HOST:PORT (RFC 2217); or the name of a chain\n"
        "                     in the configuration file, which opens that chain's port\n"
        "  -s, --simulate N   run a simulated chain of N cards (1 to 255) inside\n"
        "                     relayctl\n"
        "  -j, --json         print each result as one JSON object\n"
        "  -q, --quiet        print only results: the byte of status and options, the\n"
        "                     highest card address of setup\n"
        "  --wait-quiet       read each exchange until the line has been quiet for\n"
        "                     450 ms, as the Morvane dialog does: shows frames that a\n"
        "                     faulty chain sends late, and costs 450 ms an exchange\n"
        "  --file PATH        read the commands from PATH, one a line\n"
        "  --wait[=SECONDS]   when another program holds the port, try again until it\n"
        "                     is free, for at most SECONDS (10 without a value)\n"
        "  --config FILE      the configuration file that names chains and relays;\n"
        "                     without it $MORVANE_CONFIG, else\n"
        "                     ~/.config/morvane/morvane.toml, else\n"
        "                     /etc/morvane/morvane.toml (a missing file names nothing)\n"
        "  --list             list the configured chains and their named relays\n"
        "  -h, --help         this text; 'relayctl COMMAND --help' for one command\n"
        "  --version          the version\n"
        "\n"
        "Commands:\n";
    // The command list is generated from Commands(), so a new table entry appears in the help
    // without any change to this text.
    for (const auto& command : Commands()) {
        std::string synopsis = command.name;
        for (const auto& arg : command.args) {
            synopsis += ' ';
            synopsis += arg.optional ? "[" + std::string(arg.name) + "]" : arg.name;
        }
        // Synopses are padded to 26 columns so that the summaries line up; the longest in the
        // table, "pulse ADDR RELAY DURATION" and "cycle ADDR RELAY DURATION" at 25 characters,
        // still fit.
        if (synopsis.size() < 26) synopsis.resize(26, ' ');
        text += "  " + synopsis + " " + command.summary + "\n";
    }
    text +=
        "Upper-case names are accepted for setup (SETUP), toggle (TOGGLE), set\n"
        "(SET_PORT), status (GET_PORT), set-options (SET_OPTION), options (GET_OPTION).\n"
        "\n"
        "ADDR 0 is the broadcast address (every card). Numbers are decimal (no\n"
        "leading zero) or 0x hexadecimal, 0 to 255; MASK, BYTE, DATA and VALUE may\n"
        "also be 0b binary. Relay n is bit n - 1: relay 1 is 0x01, relay 8 is 0x80.\n"
        "DURATION is 1ms to 1 hour: 500ms, 2s, 1.5s. Where a command takes ADDR RELAY\n"
        "it also takes one relay name from the chain's configuration in their place:\n"
        "relayctl -p rack3 pulse \"DUT power\" 2s (in a batch, quote a name with blanks).\n"
        "\n"
        "Ctrl+C or SIGTERM while a pulse or cycle waits still ends it in its end\n"
        "state (a pulse switches its relay off, a cycle on); relayctl then exits\n"
        "with 130, as it does when a batch's sleep is interrupted.\n"
        "\n"
        "Exit status: 0 success; 1 the command failed (the driver's report is on\n"
        "standard error); 2 usage error or a faulty configuration file, nothing was\n"
        "sent; 130 interrupted while a pulse, cycle or sleep waited. In a batch, the\n"
        "worst of its lines.\n";
    return text;
}

}  // namespace relayctl
