// relayctl's parsers over any words: the command line, the batch line and the
// number parser under both.
// - An invocation taken names a command exactly when it runs one, every
//   argument in its field and its range, a port name that is no malformed
//   network name, JSON exactly when AsksForJson sees it asked for; written
//   back as arguments (also with the upper-case names and hexadecimal numbers)
//   it parses to itself.
// - An argument is taken exactly when it is a number of its kind's forms in
//   the kind's range (or, for COMMAND, a command's name), and binds that.
// - A batch line is taken exactly when its words, given as a command line
//   without options, are, and binds the same command; it keeps the run's
//   options and nothing of the command they carried; blank lines, comments
//   and overlong lines are never taken.
// - A number taken is a form of its value (decimal without a leading zero,
//   0x, or 0b where bytes take binary), and every such form of a value is
//   taken as that value.
//
// Input: the arguments (argv without the program name), separated by zero
// bytes or newlines. The first twelve are also each a batch line and a
// number, the last is also an argument of every kind; the first byte is also
// a value whose every form is tried.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CommandLine.h"
#include "FuzzSupport.h"
#include "NetPortName.h"
#include "RelayProtocol.h"

namespace {

using namespace relayctl;

constexpr std::size_t kWordsAlone = 12;

bool LooksLikeOption(std::string_view w) {
    return w.size() >= 2 && w[0] == '-' && (w[1] == '-' || w[1] < '0' || w[1] > '9');
}

struct Range {
    unsigned low, high;
};

Range RangeOf(ArgKind kind) {
    switch (kind) {
    case ArgKind::Address: return {0, 255};
    case ArgKind::CardAddress: return {1, 255};
    case ArgKind::Relay: return {1, 8};
    case ArgKind::Bits: return {0, 255};
    case ArgKind::Options: return {0, 3};
    case ArgKind::Command: return {0, 8};
    }
    return {1, 0};
}

// Where the parser puts an argument of this kind; nullopt for an address
// left out.
std::optional<unsigned> FieldOf(const Invocation& inv, ArgKind kind) {
    switch (kind) {
    case ArgKind::Address:
    case ArgKind::CardAddress:
        if (!inv.address) return std::nullopt;
        return *inv.address;
    case ArgKind::Command: return inv.frameCommand;
    case ArgKind::Duration: return std::nullopt;
    default: return inv.value;
    }
}

std::string Describe(const Invocation& inv) {
    std::string s = inv.command ? inv.command->name : "(no command)";
    s += " address " + (inv.address ? std::to_string(*inv.address) : std::string("-"));
    s += " value " + std::to_string(inv.value) + " frame command " + std::to_string(inv.frameCommand);
    s += " duration " + std::to_string(inv.duration.count()) + "us name " +
         (inv.relayName ? "'" + *inv.relayName + "'" : "-");
    s += " port '" + inv.port + "' simulate " + (inv.simulateCards ? std::to_string(*inv.simulateCards) : "-");
    s += " output " + std::to_string(static_cast<int>(inv.output)) + " wait-quiet " + std::to_string(inv.waitQuiet);
    s += " source " + std::to_string(static_cast<int>(inv.source)) + " file '" + inv.file + "'";
    s += " help " + std::to_string(inv.help) + " version " + std::to_string(inv.version);
    return s;
}

bool SameCommand(const Invocation& a, const Invocation& b) {
    return a.command == b.command && a.address == b.address && a.value == b.value && a.frameCommand == b.frameCommand &&
           a.duration == b.duration && a.relayName == b.relayName;
}

bool SameOptions(const Invocation& a, const Invocation& b) {
    return a.port == b.port && a.simulateCards == b.simulateCards && a.output == b.output &&
           a.waitQuiet == b.waitQuiet && a.source == b.source && a.file == b.file;
}

bool Same(const Invocation& a, const Invocation& b) {
    return SameCommand(a, b) && SameOptions(a, b) && a.help == b.help && a.version == b.version;
}

// Every argument of the command in its field and range, and nothing in the
// fields the command has no argument for.
void CheckBinding(const Invocation& inv, const std::string& from) {
    FUZZ_CHECK(inv.command != nullptr, from + ": no command");
    bool address = false, value = false, command = false;
    for (const ArgSpec& spec : inv.command->args) {
        const auto field = FieldOf(inv, spec.kind);
        address |= spec.kind == ArgKind::Address || spec.kind == ArgKind::CardAddress;
        command |= spec.kind == ArgKind::Command;
        value |= spec.kind == ArgKind::Relay || spec.kind == ArgKind::Bits || spec.kind == ArgKind::Options;
        // A relay's name stands for its card and relay until the
        // configuration file says which they are.
        if (inv.relayName && (spec.kind == ArgKind::Address || spec.kind == ArgKind::Relay)) {
            FUZZ_CHECK(!inv.relayName->empty() && !inv.address && inv.value == 0,
                       from + ": a relay's name beside a card or relay: " + Describe(inv));
            continue;
        }
        if (spec.kind == ArgKind::Duration) {
            FUZZ_CHECK(inv.duration >= std::chrono::milliseconds(1) && inv.duration <= kMaxDuration,
                       from + ": a duration out of range: " + Describe(inv));
            continue;
        }
        FUZZ_CHECK(field || spec.optional, from + ": no " + spec.name + ": " + Describe(inv));
        const Range r = RangeOf(spec.kind);
        FUZZ_CHECK(!field || (*field >= r.low && *field <= r.high),
                   from + ": " + spec.name + " out of range: " + Describe(inv));
    }
    FUZZ_CHECK(address || !inv.address, from + ": an address without ADDR: " + Describe(inv));
    FUZZ_CHECK(value || inv.value == 0, from + ": a value without an argument for it: " + Describe(inv));
    FUZZ_CHECK(command || inv.frameCommand == 0, from + ": a frame command without COMMAND: " + Describe(inv));
}

// The value's digits in `base`, without leading zeros ("" for 0).
std::string DigitsOf(unsigned value, unsigned base) {
    std::string digits;
    for (; value > 0; value /= base) digits.insert(digits.begin(), "0123456789abcdef"[value % base]);
    return digits;
}

std::string Hex(unsigned value) {
    const std::string d = DigitsOf(value, 16);
    return "0x" + (d.empty() ? "0" : d);
}

// The command's words: its name (or upper-case alias) and its arguments in
// decimal (or hexadecimal, and the frame command by name).
std::vector<std::string> CommandWords(const Invocation& inv, bool upperCaseAndHex) {
    const CommandSpec& c = *inv.command;
    std::vector<std::string> words{upperCaseAndHex && c.alias ? c.alias : c.name};
    if (inv.relayName) words.push_back(*inv.relayName);
    for (const ArgSpec& spec : c.args) {
        if (inv.relayName && (spec.kind == ArgKind::Address || spec.kind == ArgKind::Relay)) continue;
        if (spec.kind == ArgKind::Duration) {
            words.push_back(DurationText(inv.duration));
            continue;
        }
        const auto field = FieldOf(inv, spec.kind);
        if (!field) continue;
        if (!upperCaseAndHex)
            words.push_back(std::to_string(*field));
        else if (spec.kind == ArgKind::Command)
            words.push_back(kRelayCommandNames[*field]);
        else
            words.push_back(Hex(*field));
    }
    return words;
}

std::vector<std::string> ArgumentsOf(const Invocation& inv, bool upperCaseAndHex) {
    std::vector<std::string> args;
    if (inv.simulateCards)
        args.push_back(upperCaseAndHex ? "-s" + std::to_string(*inv.simulateCards)
                                       : "--simulate=" + std::to_string(*inv.simulateCards));
    else
        args.push_back(upperCaseAndHex ? "-p" + inv.port : "--port=" + inv.port);
    if (inv.output == OutputMode::Json) args.push_back(upperCaseAndHex ? "-j" : "--json");
    if (inv.output == OutputMode::Quiet) args.push_back(upperCaseAndHex ? "-q" : "--quiet");
    if (inv.waitQuiet) args.push_back("--wait-quiet");
    if (inv.source == CommandSource::File) args.push_back("--file=" + inv.file);
    if (inv.source == CommandSource::StandardInput) args.push_back("-");
    if (inv.command) {
        args.push_back("--");
        for (auto& w : CommandWords(inv, upperCaseAndHex)) args.push_back(std::move(w));
    }
    return args;
}

ParseResult ParseArguments(const std::vector<std::string>& args) {
    const std::vector<std::string_view> views(args.begin(), args.end());
    return ParseCommandLine(views);
}

std::string Joined(const std::vector<std::string>& words, const char* separator) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : separator) + w;
    return s;
}

void CheckUsageError(const ParseResult& r, const std::string& from) {
    if (const auto* e = std::get_if<UsageError>(&r)) FUZZ_CHECK(!e->message.empty(), from + ": an empty usage error");
}

void CheckCommandLine(const std::vector<std::string_view>& args) {
    const ParseResult r = ParseCommandLine(args);
    CheckUsageError(r, "command line");
    const auto* inv = std::get_if<Invocation>(&r);
    if (inv == nullptr) return;
    FUZZ_CHECK((inv->output == OutputMode::Json) == AsksForJson(args),
               "JSON asked for and given differ: " + Describe(*inv));
    if (inv->help || inv->version || inv->list) return;

    FUZZ_CHECK((inv->command != nullptr) == (inv->source == CommandSource::Arguments),
               "a command and a batch at once, or neither: " + Describe(*inv));
    if (inv->command) CheckBinding(*inv, "command line");
    FUZZ_CHECK(!inv->simulateCards || *inv->simulateCards >= 1, "a simulated chain of no cards");
    // A chain served by morvaned is named by its broker and chain, judged
    // where the name is used.
    const bool served = morvane::IsServedChainName(inv->port);
    FUZZ_CHECK(served || morvane::ParsePortName(inv->port).kind != morvane::ParsedPortName::Kind::Malformed,
               "a malformed port name taken: " + Describe(*inv));

    for (bool upperCaseAndHex : {false, true}) {
        const std::vector<std::string> again = ArgumentsOf(*inv, upperCaseAndHex);
        const ParseResult back = ParseArguments(again);
        const auto* b = std::get_if<Invocation>(&back);
        FUZZ_CHECK(b != nullptr, "'" + Joined(again, "' '") + "' refused: " + std::get<UsageError>(back).message);
        FUZZ_CHECK(Same(*inv, *b),
                   "'" + Joined(again, "' '") + "' parses to " + Describe(*b) + ", not to " + Describe(*inv));
    }
}

std::vector<std::string_view> BatchWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while ((at = line.find_first_not_of(" \t\r", at)) != std::string_view::npos) {
        const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

void CheckBatchLine(const Invocation& options, std::string_view line) {
    const ParseResult r = ParseBatchLine(options, line);
    CheckUsageError(r, "batch line");
    const auto* inv = std::get_if<Invocation>(&r);

    const std::vector<std::string_view> words = BatchWords(line);
    // A quoted relay name ("DUT power") is a batch line's own form; the
    // command line gets such a name as one argument.
    const bool quoted = line.find('"') != std::string_view::npos;
    bool plain = !quoted && line.size() <= kMaxBatchLine && !words.empty() && words.front() != "help";
    for (const auto w : words) plain = plain && w != "-" && !LooksLikeOption(w);
    FUZZ_CHECK(!inv || !IsBlankOrComment(line), "a blank line or a comment taken as a command");
    if (quoted) {
        if (inv) CheckBinding(*inv, "batch line");
        return;
    }
    if (!plain) {
        FUZZ_CHECK(!inv, "a batch line taken with an option, help, no command or too long: " + Describe(*inv));
        return;
    }
    const ParseResult asArguments = ParseCommandLine(words);
    const auto* a = std::get_if<Invocation>(&asArguments);
    FUZZ_CHECK((inv != nullptr) == (a != nullptr),
               std::string(inv ? "taken" : "refused") + " as a batch line, but not as a command line");
    if (!inv) return;
    FUZZ_CHECK(SameCommand(*inv, *a), "as a batch line " + Describe(*inv) + ", as a command line " + Describe(*a));
    FUZZ_CHECK(SameOptions(*inv, options) && !inv->help && !inv->version,
               "the run's options changed by a line: " + Describe(*inv));
    CheckBinding(*inv, "batch line");

    for (bool upperCaseAndHex : {false, true}) {
        const std::string again = Joined(CommandWords(*inv, upperCaseAndHex), upperCaseAndHex ? "\t" : " ");
        const ParseResult back = ParseBatchLine(options, again);
        const auto* b = std::get_if<Invocation>(&back);
        FUZZ_CHECK(b != nullptr, "'" + again + "' refused: " + std::get<UsageError>(back).message);
        FUZZ_CHECK(Same(*inv, *b), "'" + again + "' parses to " + Describe(*b) + ", not to " + Describe(*inv));
    }
}

// Whether `text` is one of the ways of writing `value` that `form` takes.
bool IsFormOf(std::string_view text, unsigned value, NumberForm form) {
    if (text == std::to_string(value)) return true;
    if (text.size() < 3 || text[0] != '0') return false;
    std::string digits;
    for (char c : text.substr(2)) digits += c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    digits.erase(0, digits.find_first_not_of('0') == std::string::npos ? digits.size() : digits.find_first_not_of('0'));
    if (text[1] == 'x' || text[1] == 'X') return digits == DigitsOf(value, 16);
    if (text[1] == 'b' || text[1] == 'B') return form == NumberForm::Bits && digits == DigitsOf(value, 2);
    return false;
}

void CheckNumber(std::string_view text) {
    std::optional<Byte> taken[2];
    for (NumberForm form : {NumberForm::Plain, NumberForm::Bits}) {
        std::string why;
        const auto v = ParseByte(text, form, &why);
        FUZZ_CHECK(v == ParseByte(text, form), "the result depends on whether the reason is asked for");
        FUZZ_CHECK(v || !why.empty(), "refused without a reason");
        FUZZ_CHECK(!v || IsFormOf(text, *v, form), "'" + std::string(text) + "' taken as " + std::to_string(*v));
        taken[form == NumberForm::Bits] = v;
    }
    FUZZ_CHECK(!taken[0] || taken[0] == taken[1], "a plain number that is not taken as bits too");
}

// Every form of `value` is taken as it: decimal, hexadecimal in either case
// and with leading zeros, and binary where bytes take it. Above 255, none is.
void CheckFormsOf(unsigned value) {
    const std::string hex = DigitsOf(value, 16), bits = DigitsOf(value, 2);
    std::string upper = hex;
    for (char& c : upper) c = c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c;
    const std::string plainForms[] = {std::to_string(value), Hex(value), "0X" + upper + (hex.empty() ? "0" : ""),
                                      "0x000" + hex};
    const std::string binaryForms[] = {"0b" + (bits.empty() ? "0" : bits), "0B00" + bits};
    const auto shown = [](const std::optional<Byte>& v) { return v ? std::to_string(*v) : std::string("refused"); };
    const auto expected = value <= 255 ? std::optional<Byte>(static_cast<Byte>(value)) : std::nullopt;
    for (const auto& f : plainForms) {
        for (NumberForm form : {NumberForm::Plain, NumberForm::Bits}) {
            const auto v = ParseByte(f, form);
            FUZZ_CHECK(v == expected, "'" + f + "' gives " + shown(v) + ", not " + shown(expected));
        }
    }
    for (const auto& f : binaryForms) {
        FUZZ_CHECK(!ParseByte(f, NumberForm::Plain), "'" + f + "' taken where binary is not");
        const auto v = ParseByte(f, NumberForm::Bits);
        FUZZ_CHECK(v == expected, "'" + f + "' gives " + shown(v) + ", not " + shown(expected));
    }
}

// What an argument of `kind` written as `word` must bind: a command name for
// COMMAND, else a number of the kind's form in its range; nullopt when the
// word must be refused.
std::optional<unsigned> ArgumentValue(std::string_view word, ArgKind kind) {
    if (kind == ArgKind::Command) {
        for (unsigned code = 0; code < kRelayCommandCount; ++code)
            if (word == kRelayCommandNames[code]) return code;
    }
    const bool bits = kind == ArgKind::Bits || kind == ArgKind::Options;
    const auto v = ParseByte(word, bits ? NumberForm::Bits : NumberForm::Plain);
    const Range r = RangeOf(kind);
    if (!v || *v < r.low || *v > r.high) return std::nullopt;
    return *v;
}

// The word as an argument of each kind (of the first command that has one),
// the others at 1 (1ms for a duration), which every kind takes.
void CheckAsEveryKindOfArgument(std::string_view word) {
    std::vector<ArgKind> seen;
    for (const CommandSpec& c : Commands()) {
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            if (std::find(seen.begin(), seen.end(), c.args[i].kind) != seen.end()) continue;
            seen.push_back(c.args[i].kind);
            std::vector<std::string> args{"--", c.name};
            for (std::size_t j = 0; j < c.args.size(); ++j)
                args.push_back(j == i ? std::string(word) : c.args[j].kind == ArgKind::Duration ? "1ms" : "1");
            const ParseResult r = ParseArguments(args);
            const auto* inv = std::get_if<Invocation>(&r);
            const auto where = [&] {
                return std::string(c.name) + " " + c.args[i].name + " '" + std::string(word) + "'";
            };
            if (c.args[i].kind == ArgKind::Duration) {
                const auto duration = ParseDuration(word);
                FUZZ_CHECK(duration.has_value() == (inv != nullptr), where() + (inv ? " taken" : " refused"));
                if (inv) FUZZ_CHECK(inv->duration == *duration, where() + " bound as " + Describe(*inv));
                continue;
            }
            const auto expected = ArgumentValue(word, c.args[i].kind);
            FUZZ_CHECK(expected || !inv, where() + " taken as " + Describe(*inv));
            FUZZ_CHECK(!expected || inv, where() + " refused: " + std::get<UsageError>(r).message);
            if (inv) FUZZ_CHECK(FieldOf(*inv, c.args[i].kind) == expected, where() + " bound as " + Describe(*inv));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> args;
    for (std::size_t at = 0; at < input.size();) {
        const std::size_t end = std::min(input.find_first_of(std::string_view("\0\n", 2), at), input.size());
        args.push_back(input.substr(at, end - at));
        at = end + 1;
    }

    CheckCommandLine(args);

    // A batch run's options are what its command line gave; when that bound
    // a command too, or every field is set, the lines must not inherit any
    // of the command.
    const ParseResult line = ParseCommandLine(args);
    const Invocation options = std::holds_alternative<Invocation>(line) ? std::get<Invocation>(line) : Invocation{};
    Invocation everySet;
    everySet.help = everySet.version = everySet.waitQuiet = true;
    everySet.command = &Commands().back();
    everySet.port = "socket://localhost:7000";
    everySet.output = OutputMode::Quiet;
    everySet.source = CommandSource::File;
    everySet.file = "lines";
    everySet.address = 7;
    everySet.value = 5;
    everySet.frameCommand = 3;
    // Each word alone is checked up to the longest command line there is, so
    // that an input of thousands of words does not slow every run.
    for (const auto arg : std::span(args).first(std::min<std::size_t>(args.size(), kWordsAlone))) {
        CheckBatchLine(options, arg);
        CheckBatchLine(everySet, arg);
        CheckNumber(arg);
    }
    if (!args.empty()) CheckAsEveryKindOfArgument(args.back());
    if (size > 0) {
        for (unsigned value : {data[0] + 0u, 255u + data[0], 255u + data[0] * 257u}) CheckFormsOf(value);
    }
    return 0;
}
