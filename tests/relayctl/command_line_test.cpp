// The command line is judged before the port is opened, so every argument
// that could never be right must be caught here.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CommandLine.h"

using namespace relayctl;

namespace {

// One ParseByte case: the text, the form it is read in, the value expected, and a part of the
// reason a refusal must give (empty for accepted texts, where it is not checked).
struct NumberCase {
    const char* text;
    NumberForm form;
    int expected;  // -1: refused
    const char* why;
};

// Worked limits: 0x00ff and 0B0000000011111111 both give 255, so leading zeros after a prefix are
// fine while the value fits, yet 010 is refused for its leading zero; 0b111111111 is nine ones,
// 511, above 255; the 23-digit number must be refused as above 255 rather than wrap; 0b1 read as
// Plain is refused because binary is for Bits only; and neither spaces nor a sign are trimmed.
const NumberCase kNumbers[] = {
    {"0", NumberForm::Plain, 0, ""},
    {"7", NumberForm::Plain, 7, ""},
    {"255", NumberForm::Plain, 255, ""},
    {"0x0", NumberForm::Plain, 0, ""},
    {"0xfF", NumberForm::Plain, 255, ""},
    {"0X80", NumberForm::Plain, 128, ""},
    {"0x00ff", NumberForm::Plain, 255, ""},
    {"0b10000001", NumberForm::Bits, 129, ""},
    {"0B0000000011111111", NumberForm::Bits, 255, ""},
    {"", NumberForm::Plain, -1, "empty"},
    {"256", NumberForm::Plain, -1, "above 255"},
    {"0x100", NumberForm::Plain, -1, "above 255"},
    {"0b111111111", NumberForm::Bits, -1, "above 255"},
    {"99999999999999999999999", NumberForm::Plain, -1, "above 255"},
    {"-1", NumberForm::Plain, -1, "no sign"},
    {"+1", NumberForm::Plain, -1, "no sign"},
    {"12x", NumberForm::Plain, -1, "not a number"},
    {" 1", NumberForm::Plain, -1, "not a number"},
    {"1 ", NumberForm::Plain, -1, "not a number"},
    {"two", NumberForm::Plain, -1, "not a number"},
    {"0xg", NumberForm::Plain, -1, "not a number"},
    {"0b102", NumberForm::Bits, -1, "not a number"},
    {"0x", NumberForm::Plain, -1, "no digits"},
    {"0b", NumberForm::Bits, -1, "no digits"},
    {"010", NumberForm::Plain, -1, "leading zero"},
    {"0b1", NumberForm::Plain, -1, "binary"},
};

TEST(ParseByte, AcceptsDecimalHexAndBinaryForBitsOnly) {
    for (const auto& c : kNumbers) {
        std::string why;
        const auto value = ParseByte(c.text, c.form, &why);
        if (c.expected < 0) {
            EXPECT_FALSE(value.has_value()) << '"' << c.text << '"';
            // The reason is matched as a substring, so a case names only the part that tells it
            // apart.
            EXPECT_NE(why.find(c.why), std::string::npos) << '"' << c.text << "\" gave: " << why;
        } else {
            ASSERT_TRUE(value.has_value()) << '"' << c.text << "\" refused: " << why;
            EXPECT_EQ(*value, c.expected) << '"' << c.text << '"';
        }
    }
}

// Takes a vector so each case can give its arguments as a brace list of string literals.
ParseResult Parse(std::vector<std::string_view> args) { return ParseCommandLine(args); }

struct GoodCase {
    std::vector<std::string_view> args;
    Operation op;
    int address;  // -1: none given (the overload without address)
    int value;
    // The protocol command number bound by send, given by name (GET_PORT gives 2) or as a number
    // (8); 0 for every other command.
    int frameCommand;
    OutputMode output;
    // COM1 is what a case expects when it gives no --port.
    const char* port;
    int simulate;  // -1: none
};

// Protocol names map to the tool's operations (SET_PORT is set, GET_PORT is status, GET_OPTION is
// options), and upper-case TOGGLE and SETUP are accepted like lower-case; options may follow the
// command, as in status 1 --quiet; --simulate 0x10 reads its number like a byte, giving 16; and
// after -- the next word is taken as the command.
const GoodCase kGood[] = {
    {{"on", "2", "8"}, Operation::On, 2, 8, 0, OutputMode::Text, "COM1", -1},
    {{"off", "0", "1"}, Operation::Off, 0, 1, 0, OutputMode::Text, "COM1", -1},
    {{"all-on"}, Operation::AllOn, -1, 0, 0, OutputMode::Text, "COM1", -1},
    {{"all-off", "4"}, Operation::AllOff, 4, 0, 0, OutputMode::Text, "COM1", -1},
    {{"toggle", "0x0F"}, Operation::Toggle, -1, 15, 0, OutputMode::Text, "COM1", -1},
    {{"TOGGLE", "3", "0b10000001"}, Operation::Toggle, 3, 129, 0, OutputMode::Text, "COM1", -1},
    {{"SET_PORT", "1", "255"}, Operation::Set, 1, 255, 0, OutputMode::Text, "COM1", -1},
    {{"GET_PORT", "2"}, Operation::Status, 2, 0, 0, OutputMode::Text, "COM1", -1},
    {{"set-options", "0", "0b11"}, Operation::SetOptions, 0, 3, 0, OutputMode::Text, "COM1", -1},
    {{"GET_OPTION", "0xff"}, Operation::Options, 255, 0, 0, OutputMode::Text, "COM1", -1},
    {{"send", "GET_PORT", "2", "0"}, Operation::Send, 2, 0, 2, OutputMode::Text, "COM1", -1},
    {{"send", "8", "0", "0x0f"}, Operation::Send, 0, 15, 8, OutputMode::Text, "COM1", -1},
    {{"--port", "/dev/pts/7", "--json", "status", "1"}, Operation::Status, 1, 0, 0, OutputMode::Json, "/dev/pts/7", -1},
    {{"--port=COM2", "status", "1", "--quiet"}, Operation::Status, 1, 0, 0, OutputMode::Quiet, "COM2", -1},
    {{"--simulate=3", "SETUP"}, Operation::Setup, -1, 0, 0, OutputMode::Text, "COM1", 3},
    {{"--simulate", "0x10", "--", "setup"}, Operation::Setup, -1, 0, 0, OutputMode::Text, "COM1", 16},
    // The short options stand for the long ones, with the value apart or glued on.
    {{"-p", "/dev/ttyUSB0", "-j", "on", "1", "2"}, Operation::On, 1, 2, 0, OutputMode::Json, "/dev/ttyUSB0", -1},
    {{"-p/dev/ttyACM1", "-q", "status", "3"}, Operation::Status, 3, 0, 0, OutputMode::Quiet, "/dev/ttyACM1", -1},
    {{"-s", "2", "setup"}, Operation::Setup, -1, 0, 0, OutputMode::Text, "COM1", 2},
    {{"-s5", "--wait-quiet", "setup"}, Operation::Setup, -1, 0, 0, OutputMode::Text, "COM1", 5},
};

TEST(ParseCommandLine, BindsEachCommandsArguments) {
    for (const auto& c : kGood) {
        std::string line;
        for (auto a : c.args) line += std::string(a) + " ";
        const auto result = Parse(c.args);
        const auto* inv = std::get_if<Invocation>(&result);
        // On refusal the usage message is printed, so a broken case says why it was refused.
        ASSERT_NE(inv, nullptr) << line << ": " << std::get<UsageError>(result).message;
        EXPECT_FALSE(inv->help) << line;
        ASSERT_NE(inv->command, nullptr) << line;
        EXPECT_EQ(inv->command->op, c.op) << line;
        // An absent address compares as -1, the table's marker for the form without an address.
        EXPECT_EQ(inv->address ? int(*inv->address) : -1, c.address) << line;
        EXPECT_EQ(inv->value, c.value) << line;
        EXPECT_EQ(inv->frameCommand, c.frameCommand) << line;
        EXPECT_EQ(inv->output, c.output) << line;
        EXPECT_EQ(inv->port, c.port) << line;
        EXPECT_EQ(inv->simulateCards ? int(*inv->simulateCards) : -1, c.simulate) << line;
    }
}

struct BadCase {
    std::vector<std::string_view> args;
    const char* message;  // a part of the usage message
};

// Notable refusals: --port --json does not take --json as the port; -jq is not split into -j and
// -q; address 0 is refused for status and options; set-options accepts 3 (0b11) but not 4; send
// takes its COMMAND by upper-case name or number, so lower-case get_port is not a number and 9 is
// out of range; and --help bogus is still refused, unlike help for a known command, whose bad
// arguments are ignored.
const BadCase kBad[] = {
    {{}, "no command given"},
    {{"frobnicate"}, "unknown command 'frobnicate'"},
    // Upper-case names only where the command takes what the protocol's does:
    // SET_SINGLE takes a mask, `on` a relay number.
    {{"SET_SINGLE", "1", "1"}, "unknown command"},
    {{"on", "2", "9"}, "RELAY '9' is out of range"},
    {{"on", "2", "0"}, "RELAY '0' is out of range"},
    {{"off", "300", "1"}, "ADDR '300': above 255"},
    {{"on", "two", "1"}, "ADDR 'two': not a number"},
    {{"on", "2", "-1"}, "RELAY '-1': no sign"},
    {{"on", "2", ""}, "RELAY '': empty"},
    {{"on", "2"}, "on: too few arguments"},
    {{"on", "2", "8", "1"}, "on: too many arguments"},
    {{"toggle"}, "toggle: too few arguments"},
    {{"setup", "1"}, "setup: too many arguments"},
    {{"status", "0"}, "cannot be broadcast"},
    {{"options", "0"}, "cannot be broadcast"},
    {{"set-options", "1", "4"}, "VALUE '4' is out of range"},
    {{"set", "1", "0b100000000"}, "BYTE '0b100000000': above 255"},
    {{"send", "9", "1", "0"}, "COMMAND '9' is out of range"},
    {{"send", "get_port", "1", "0"}, "COMMAND 'get_port': not a number"},
    {{"--port"}, "--port needs a value"},
    {{"--port", "--json", "setup"}, "--port needs a value"},
    {{"--port=", "setup"}, "not an empty one"},
    {{"--port", "a", "--port", "b", "setup"}, "--port is given twice"},
    {{"--port", "socket://host:99999", "setup"}, "--port 'socket://host:99999': "},
    {{"-p", "rfc2217://host", "setup"}, "--port 'rfc2217://host': no ':PORT'"},
    {{"--port=telnet://host:23", "setup"}, "unknown kind of port"},
    {{"--port", "a", "--simulate", "3", "setup"}, "cannot be used together"},
    {{"--json", "--quiet", "setup"}, "cannot be used together"},
    {{"--simulate", "0", "setup"}, "at least one card"},
    {{"--simulate", "256", "setup"}, "above 255"},
    {{"--json=yes", "setup"}, "takes no value"},
    {{"--verbose", "setup"}, "unknown option '--verbose'"},
    {{"-x", "setup"}, "unknown option '-x'"},
    {{"--help", "bogus"}, "unknown command 'bogus'"},
    {{"-p"}, "--port needs a value"},
    {{"-s", "0", "setup"}, "at least one card"},
    {{"-jq", "setup"}, "unknown option '-jq'"},
    {{"-j", "-q", "setup"}, "cannot be used together"},
    {{"--wait-quiet=yes", "setup"}, "takes no value"},
    {{"--version=2"}, "takes no value"},
    {{"-", "status", "1"}, "give no command after it"},
    {{"--file", "cmds", "status", "1"}, "give no command as well"},
    {{"--file", "cmds", "-"}, "cannot be used together"},
    {{"--file", "a", "--file", "b"}, "--file is given twice"},
    {{"--file"}, "--file needs a value"},
    {{"--file="}, "not an empty one"},
};

TEST(ParseCommandLine, RefusesWhatCouldNeverBeRight) {
    for (const auto& c : kBad) {
        std::string line;
        for (auto a : c.args) line += std::string(a) + " ";
        const auto result = Parse(c.args);
        const auto* error = std::get_if<UsageError>(&result);
        ASSERT_NE(error, nullptr) << line << "was accepted";
        // Each message is matched only by the part the table gives, so wording around it may
        // change.
        EXPECT_NE(error->message.find(c.message), std::string::npos) << line << "gave: " << error->message;
    }
}

TEST(ParseCommandLine, BatchesAndTheRunsOptions) {
    struct Case {
        std::vector<std::string_view> args;
        CommandSource source;
        const char* file;
        bool waitQuiet;
        bool version;
        OutputMode output;
    };
    // --file=- names a file called -, not standard input; -- before - still gives standard input;
    // --version is accepted even when followed by on 2 99, whose relay would otherwise be refused.
    const Case cases[] = {
        {{"-"}, CommandSource::StandardInput, "", false, false, OutputMode::Text},
        {{"--port", "/dev/ttyUSB0", "--json", "-"}, CommandSource::StandardInput, "", false, false, OutputMode::Json},
        {{"--", "-"}, CommandSource::StandardInput, "", false, false, OutputMode::Text},
        {{"--file", "commands.txt"}, CommandSource::File, "commands.txt", false, false, OutputMode::Text},
        {{"--file=-", "-q"}, CommandSource::File, "-", false, false, OutputMode::Quiet},
        {{"--wait-quiet", "-"}, CommandSource::StandardInput, "", true, false, OutputMode::Text},
        {{"--wait-quiet", "status", "1"}, CommandSource::Arguments, "", true, false, OutputMode::Text},
        {{"--version"}, CommandSource::Arguments, "", false, true, OutputMode::Text},
        {{"--version", "on", "2", "99"}, CommandSource::Arguments, "", false, true, OutputMode::Text},
    };
    for (const auto& c : cases) {
        std::string line;
        for (auto a : c.args) line += std::string(a) + " ";
        const auto result = Parse(c.args);
        const auto* inv = std::get_if<Invocation>(&result);
        ASSERT_NE(inv, nullptr) << line << ": " << std::get<UsageError>(result).message;
        EXPECT_EQ(inv->source, c.source) << line;
        EXPECT_EQ(inv->file, c.file) << line;
        EXPECT_EQ(inv->waitQuiet, c.waitQuiet) << line;
        EXPECT_EQ(inv->version, c.version) << line;
        EXPECT_EQ(inv->output, c.output) << line;
        // A batch or a --version run must bind no command.
        if (c.source != CommandSource::Arguments || c.version) {
            EXPECT_EQ(inv->command, nullptr) << line;
        }
    }
}

// A batch line is a command line without the options: the run's options
// stay, the line's command and arguments are bound as on the command line.
TEST(ParseBatchLine, BindsTheLinesCommandToTheRunsOptions) {
    // Run-wide settings a batch line must carry unchanged into its own Invocation.
    Invocation options;
    options.port = "/dev/ttyUSB1";
    options.output = OutputMode::Json;
    options.source = CommandSource::StandardInput;
    options.waitQuiet = true;
    struct Case {
        const char* line;
        Operation op;
        int address;  // -1: none
        int value;
        int frameCommand;
    };
    // Leading and trailing blanks, tabs and a final carriage return are dropped before the words
    // are split, so a line from a CRLF file parses like any other.
    const Case cases[] = {
        {"on 2 8", Operation::On, 2, 8, 0},
        {"  status\t1  ", Operation::Status, 1, 0, 0},
        {"send GET_PORT 2 0\r", Operation::Send, 2, 0, 2},
        {"toggle 0b1111", Operation::Toggle, -1, 15, 0},
        {"SETUP", Operation::Setup, -1, 0, 0},
    };
    for (const auto& c : cases) {
        const auto result = ParseBatchLine(options, c.line);
        const auto* inv = std::get_if<Invocation>(&result);
        ASSERT_NE(inv, nullptr) << c.line << ": " << std::get<UsageError>(result).message;
        ASSERT_NE(inv->command, nullptr) << c.line;
        EXPECT_EQ(inv->command->op, c.op) << c.line;
        EXPECT_EQ(inv->address ? int(*inv->address) : -1, c.address) << c.line;
        EXPECT_EQ(inv->value, c.value) << c.line;
        EXPECT_EQ(inv->frameCommand, c.frameCommand) << c.line;
        EXPECT_EQ(inv->port, "/dev/ttyUSB1") << c.line;
        EXPECT_EQ(inv->output, OutputMode::Json) << c.line;
        EXPECT_TRUE(inv->waitQuiet) << c.line;
    }
    // Nothing of one line stays for the next.
    const auto first = ParseBatchLine(options, "toggle 3 0x0F");
    // all-on parsed against the previous line's result gives no address and value 0, not 3 and 15:
    // each line's bindings start fresh whatever Invocation it is given.
    const auto second = ParseBatchLine(std::get<Invocation>(first), "all-on");
    ASSERT_TRUE(std::holds_alternative<Invocation>(second));
    EXPECT_FALSE(std::get<Invocation>(second).address.has_value());
    EXPECT_EQ(std::get<Invocation>(second).value, 0);
}

TEST(ParseBatchLine, RefusesOptionsHelpAndWhatTheCommandLineRefuses) {
    const Invocation options;
    // Six characters of command plus kMaxBatchLine blanks: refused although everything past the
    // limit is blank, so the length is judged on the line as read, before any trimming.
    const std::string tooLong = "on 1 1" + std::string(kMaxBatchLine, ' ');
    struct Case {
        std::string line;
        const char* message;
    };
    // status - is refused as an option, the empty line gives no command given because
    // ParseBatchLine does not skip blanks itself, and help is refused in a batch.
    const Case cases[] = {
        {"on 2 9", "RELAY '9' is out of range"},
        {"status 0", "cannot be broadcast"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"on 2", "too few arguments"},
        {"--port /dev/ttyS1 on 1 1", "options go on relayctl's own command line"},
        {"on 1 1 --json", "options go on relayctl's own command line"},
        {"status -", "options go on relayctl's own command line"},
        {"help on", "help is not run from a batch"},
        {"", "no command given"},
        {tooLong, "at most 1024 are read"},
    };
    for (const auto& c : cases) {
        const auto result = ParseBatchLine(options, c.line);
        const auto* error = std::get_if<UsageError>(&result);
        ASSERT_NE(error, nullptr) << c.line << " was accepted";
        EXPECT_NE(error->message.find(c.message), std::string::npos) << c.line << " gave: " << error->message;
    }
}

TEST(ParseBatchLine, SkipsBlankLinesAndComments) {
    // A # starts a comment only as a line's first non-blank character; after a command it stays an
    // argument, as on 1 1 # x shows. A lone carriage return counts as blank.
    const std::pair<const char*, bool> cases[] = {
        {"", true},        {"   \t", true},       {"\r", true},        {"# all off first", true},
        {"  # set", true}, {"on 1 1 # x", false}, {"status 1", false},
    };
    for (const auto& [line, skipped] : cases) EXPECT_EQ(IsBlankOrComment(line), skipped) << '"' << line << '"';
}

TEST(AsksForJson, FindsTheOptionBeforeAnyParsing) {
    // The option is found in the raw arguments even after an unknown option that would make
    // parsing fail; matching is exact, so --jsonx does not count, and nothing after -- is looked
    // at.
    const std::pair<std::vector<std::string_view>, bool> cases[] = {
        {{"--bogus", "--json"}, true}, {{"-j", "on", "9"}, true}, {{"on", "1", "1"}, false},
        {{"--", "--json"}, false},     {{"--jsonx"}, false},
    };
    for (const auto& [args, json] : cases) EXPECT_EQ(AsksForJson(args), json) << args.size();
}

TEST(ParseCommandLine, HelpForTheToolAndForOneCommand) {
    struct HelpCase {
        std::vector<std::string_view> args;
        const char* command;  // null: the tool's help
    };
    // help GET_PORT names the status command, so help resolves protocol names like the commands
    // do; the last case gets the help for on although 99 is no relay.
    const HelpCase cases[] = {
        {{"--help"}, nullptr},
        {{"help"}, nullptr},
        {{"-h"}, nullptr},
        {{"on", "--help"}, "on"},
        {{"help", "GET_PORT"}, "status"},
        // Help wins over arguments that would be refused.
        {{"--help", "on", "2", "99"}, "on"},
    };
    for (const auto& c : cases) {
        const auto result = Parse(c.args);
        const auto* inv = std::get_if<Invocation>(&result);
        ASSERT_NE(inv, nullptr) << c.args.size();
        EXPECT_TRUE(inv->help);
        if (c.command == nullptr) {
            EXPECT_EQ(inv->command, nullptr);
        } else {
            ASSERT_NE(inv->command, nullptr);
            EXPECT_STREQ(inv->command->name, c.command);
        }
    }
}

}  // namespace

namespace {

// Valid UTF-8 is kept, multi-byte characters included; C0 controls such as tab and carriage
// return, DEL, and C1 controls even when well-formed UTF-8 (U+009B as C2 9B) become lower-case
// \xNN per byte, as do overlong forms, surrogates, code points above U+10FFFF and cut sequences. A
// backslash is left as it is, so a Windows path reads unchanged.
TEST(Printable, KeepsTextAndEscapesWhatATerminalWouldObey) {
    const std::pair<std::string, std::string> cases[] = {
        {"on 1 1", "on 1 1"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x94\x8C",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC \xF0\x9F\x94\x8C"},
        {"\x1B[2J", "\\x1b[2J"},
        {"a\tb\rc\x7F", "a\\x09b\\x0dc\\x7f"},
        {"\xC2\x9B"
         "31m",
         "\\xc2\\x9b31m"},         // CSI as a UTF-8 character
        {"\xC2\xA0", "\xC2\xA0"},  // the first character after C1 is text
        {"\xFF\xFE", "\\xff\\xfe"},
        {"\xC0\x80", "\\xc0\\x80"},                    // overlong
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},           // a surrogate
        {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\xE2\x82", "\\xe2\\x82"},                    // cut short
        {"Z:\\dev\\pts\\3", "Z:\\dev\\pts\\3"},        // a Windows path stays readable
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(Printable(text), shown) << text;
}

// An argument quoted in a message is cut after 40 characters, never inside
// one, so that the message stays UTF-8.
TEST(Quote, CutsAtCharactersNotBytes) {
    // Thirty two-byte é characters, 60 bytes in all.
    std::string accents;
    for (int i = 0; i < 30; ++i) accents += "\xC3\xA9";
    // Worked cuts: a plus 30 é is 31 characters and stays whole; abcdefghij plus 30 é is exactly
    // 40 characters, so xyz is dropped and the full length 10 + 60 + 3 = 73 bytes is appended; 39
    // x plus two 3-byte euro signs is 41 characters in 45 bytes, so one euro sign is kept whole.
    // The last case shows the quote escapes control bytes as Printable does.
    const std::pair<std::string, std::string> cases[] = {
        {"a" + accents, "'a" + accents + "'"},
        {"abcdefghij" + accents + "xyz",
         "'abcdefghij" + accents.substr(0, 60) + "...' (" + std::to_string(10 + 60 + 3) + " bytes)"},
        {std::string(39, 'x') + "\xE2\x82\xAC\xE2\x82\xAC", "'" + std::string(39, 'x') + "\xE2\x82\xAC...' (45 bytes)"},
        {"\x1B]0;pwned\x07", "'\\x1b]0;pwned\\x07'"},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(Quote(text), quoted);
    // Through a batch line: the argument a plus 60 é is 61 characters in 121 bytes, so the quote
    // keeps a and 39 é, that is the 30 of accents plus its first 18 bytes again.
    const auto result = ParseBatchLine(Invocation{}, "on 1 a" + accents + accents);
    ASSERT_TRUE(std::holds_alternative<UsageError>(result));
    EXPECT_NE(
        std::get<UsageError>(result).message.find("RELAY 'a" + accents + accents.substr(0, 18) + "...' (121 bytes)"),
        std::string::npos)
        << std::get<UsageError>(result).message;
}

}  // namespace
