// relayctl's command line: the command table, strict number parsing and the
// parser that turns argv into one invocation. Nothing here touches a port,
// so every argument is judged before a single byte is sent.
#pragma once

#include "ArgumentText.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvane::config {
struct Chain;
}

namespace relayctl {

using Byte = std::uint8_t;

enum class Operation {
    Setup,
    On,
    Off,
    AllOn,
    AllOff,
    Toggle,
    Set,
    Status,
    SetOptions,
    Options,
    Send,
    Pulse,
    Cycle,
    Sleep
};

// What an argument stands for decides its range and the number forms it
// takes; the ranges that do not depend on the chain are checked here.
enum class ArgKind {
    Address,      // 0 to 255; 0 is the broadcast address
    CardAddress,  // 1 to 255: the queries ask one card
    Relay,        // 1 to 8
    Bits,         // 0 to 255, also 0b binary: relay masks, relay states, raw data
    Options,      // 0 to 3, also 0b binary
    Command,      // 0 to 8, or a command name such as GET_PORT
    Duration,     // 1 ms to 1 hour: 500ms, 2s, 1.5s
};

struct ArgSpec {
    ArgKind kind;
    const char* name;
    bool optional;
};

struct CommandSpec {
    Operation op;
    const char* name;
    const char* alias;  // the command's upper-case protocol name, or null
    std::vector<ArgSpec> args;
    const char* summary;
    const char* details;
};

const std::vector<CommandSpec>& Commands();
const CommandSpec* FindCommand(std::string_view name);

enum class NumberForm { Plain, Bits };

// Decimal ("0", or no leading zero), 0x hexadecimal and, for Bits, 0b binary,
// 0 to 255. Anything else (empty, blanks, signs, trailing characters, too
// large) gives nullopt and the reason in `why`.
std::optional<Byte> ParseByte(std::string_view text, NumberForm form, std::string* why = nullptr);

// "500ms", "2s", "1.5s": a decimal number and its unit, 1 ms to 1 hour,
// to the microsecond. Anything else gives nullopt and the reason in `why`.
std::optional<std::chrono::microseconds> ParseDuration(std::string_view text, std::string* why = nullptr);
// A duration as ParseDuration reads it back, to the microsecond: "20.000ms".
std::string DurationText(std::chrono::microseconds duration);
// The longest a pulse, a cycle or a sleep may wait.
constexpr std::chrono::microseconds kMaxDuration = std::chrono::hours(1);

// How long --wait waits for a port in use when no time is given.
constexpr int kDefaultWaitSeconds = 10;

enum class OutputMode { Text, Json, Quiet };

// Where the commands come from: the command line's one command, or a batch
// of them, one a line, run after a single open and SETUP.
enum class CommandSource { Arguments, StandardInput, File };

struct Invocation {
    bool help = false;     // print help (for `command` if set)
    bool version = false;  // print the version
    const CommandSpec* command = nullptr;
    std::string port = "COM1";
    std::optional<Byte> simulateCards;  // set: run a simulated chain
    OutputMode output = OutputMode::Text;
    bool waitQuiet = false;  // read each exchange until the line is quiet
    // Set: while the port is in use by another program, try again until it
    // is free or this much time has passed.
    std::optional<std::chrono::microseconds> wait;
    CommandSource source = CommandSource::Arguments;
    std::string file;                       // CommandSource::File
    std::optional<Byte> address;            // absent: the overload without address
    Byte value = 0;                         // relay, mask, byte, options or data
    Byte frameCommand = 0;                  // `send` only
    std::chrono::microseconds duration{0};  // pulse, cycle and sleep
    // A relay named in place of ADDR RELAY (on, off, pulse, cycle), until a
    // chain of the configuration file says which it is; after that, the
    // name the chain gives the relay, if any.
    std::optional<std::string> relayName;
    std::optional<std::string> configFile;  // --config
    bool list = false;                      // --list
};

struct UsageError {
    std::string message;
    const CommandSpec* command = nullptr;  // for the usage line, when known
};

using ParseResult = std::variant<Invocation, UsageError>;

// For a command that names a relay (relayName set): its card and relay from
// `chain`; for one that gives ADDR RELAY, the name `chain` has for that
// relay, if any. A usage error for a name that `chain` (null: the port is
// no configured chain) does not know.
std::optional<UsageError> ResolveRelayName(Invocation& inv, const morvane::config::Chain* chain);

// `args` excludes the program name.
ParseResult ParseCommandLine(std::span<const std::string_view> args);

// The longest line a batch may hold; a longer one is a usage error.
constexpr std::size_t kMaxBatchLine = 1024;

// True for a batch line that holds no command: blank, or a comment whose
// first character that is not a blank is '#'.
bool IsBlankOrComment(std::string_view line);
// One batch line, in the command line's syntax without options: `options`
// (the run's global options) with the line's command bound to it.
ParseResult ParseBatchLine(const Invocation& options, std::string_view line);

// Whether the arguments ask for JSON, looked for without parsing the rest,
// so that a usage error can be told in the form that was asked for.
bool AsksForJson(std::span<const std::string_view> args);

// The forms of text in messages, shared with the other programs.
using morvane::Printable;
using morvane::Quote;
using morvane::Utf8Length;

std::string ToolHelp();
std::string CommandHelp(const CommandSpec& command);
std::string UsageLine(const CommandSpec* command);

}  // namespace relayctl
