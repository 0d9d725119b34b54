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

struct NumberCase {
    const char* text;
    NumberForm form;
    int expected;  // -1: refused
    const char* why;
};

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
            EXPECT_NE(why.find(c.why), std::string::npos) << '"' << c.text << "\" gave: " << why;
        } else {
            ASSERT_TRUE(value.has_value()) << '"' << c.text << "\" refused: " << why;
            EXPECT_EQ(*value, c.expected) << '"' << c.text << '"';
        }
    }
}

ParseResult Parse(std::vector<std::string_view> args) { return ParseCommandLine(args); }

struct GoodCase {
    std::vector<std::string_view> args;
    Operation op;
    int address;  // -1: none given (the overload without address)
    int value;
    int frameCommand;
    OutputMode output;
    const char* port;
    int simulate;  // -1: none
};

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
};

TEST(ParseCommandLine, BindsEachCommandsArguments) {
    for (const auto& c : kGood) {
        std::string line;
        for (auto a : c.args) line += std::string(a) + " ";
        const auto result = Parse(c.args);
        const auto* inv = std::get_if<Invocation>(&result);
        ASSERT_NE(inv, nullptr) << line << ": " << std::get<UsageError>(result).message;
        EXPECT_FALSE(inv->help) << line;
        ASSERT_NE(inv->command, nullptr) << line;
        EXPECT_EQ(inv->command->op, c.op) << line;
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
    {{"--port", "a", "--simulate", "3", "setup"}, "cannot be used together"},
    {{"--json", "--quiet", "setup"}, "cannot be used together"},
    {{"--simulate", "0", "setup"}, "at least one card"},
    {{"--simulate", "256", "setup"}, "above 255"},
    {{"--json=yes", "setup"}, "takes no value"},
    {{"--verbose", "setup"}, "unknown option '--verbose'"},
    {{"-x", "setup"}, "unknown option '-x'"},
    {{"--help", "bogus"}, "unknown command 'bogus'"},
};

TEST(ParseCommandLine, RefusesWhatCouldNeverBeRight) {
    for (const auto& c : kBad) {
        std::string line;
        for (auto a : c.args) line += std::string(a) + " ";
        const auto result = Parse(c.args);
        const auto* error = std::get_if<UsageError>(&result);
        ASSERT_NE(error, nullptr) << line << "was accepted";
        EXPECT_NE(error->message.find(c.message), std::string::npos) << line << "gave: " << error->message;
    }
}

TEST(ParseCommandLine, HelpForTheToolAndForOneCommand) {
    struct HelpCase {
        std::vector<std::string_view> args;
        const char* command;  // null: the tool's help
    };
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
