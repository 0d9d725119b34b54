// relaysim's command line in-process: the accepted forms give the options
// the program runs on, and a mistake gives its line without a chain started.
// relaysim_test runs the program itself on the mistakes (exit status 2).

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "Arguments.h"

namespace {

// argv[0] is set to "relaysim" as a real command line would have it. The pointers point into args,
// which lives until ParseArguments has returned.
std::variant<relaysim::Options, relaysim::UsageError> Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "relaysim");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    return relaysim::ParseArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(RelaysimArguments, AcceptedFormsGiveTheOptions) {
    using morvane::sim::FaultKind;
    // With no arguments the options are 3 cards, delayMs 1, pacing on, no link and no faults.
    // "--link=a=b" splits at the first '=' only. Two --fault options keep their order, and
    // "--version --help" sets both flags.
    const struct {
        std::vector<std::string> args;
        int cards;
        int delayMs;
        bool pace;
        std::string link;
        std::vector<FaultKind> faults;
        bool help;
        bool version;
    } cases[] = {
        {{}, 3, 1, true, "", {}, false, false},
        {{"--cards", "255", "--delay", "0"}, 255, 0, true, "", {}, false, false},
        {{"--cards=1", "--delay=60000"}, 1, 60000, true, "", {}, false, false},
        {{"--link", "/tmp/relays", "--no-pace"}, 3, 1, false, "/tmp/relays", {}, false, false},
        {{"--link=a=b"}, 3, 1, true, "a=b", {}, false, false},
        {{"--fault", "late", "--fault=drop"}, 3, 1, true, "", {FaultKind::Late, FaultKind::DropLine}, false, false},
        // The last of a repeated number counts.
        {{"--cards", "2", "--cards", "7"}, 7, 1, true, "", {}, false, false},
        {{"-h"}, 3, 1, true, "", {}, true, false},
        {{"--version", "--help"}, 3, 1, true, "", {}, true, true},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const std::string& a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const auto parsed = Parse(c.args);
        // get_if gives null when the parser returned a UsageError instead; the ASSERT then shows
        // its text.
        const auto* o = std::get_if<relaysim::Options>(&parsed);
        ASSERT_NE(o, nullptr) << std::get<relaysim::UsageError>(parsed).text;
        EXPECT_EQ(o->config.cards, c.cards);
        EXPECT_EQ(o->config.delayMs, c.delayMs);
        EXPECT_EQ(o->config.pace, c.pace);
        EXPECT_EQ(o->link, c.link);
        std::vector<FaultKind> kinds;
        // Only the kinds are compared; what each spec parses to is covered by FaultSpec.
        for (const auto& f : o->config.faults) kinds.push_back(f.kind);
        EXPECT_EQ(kinds, c.faults);
        EXPECT_EQ(o->help, c.help);
        EXPECT_EQ(o->version, c.version);
    }
}

// "--help" does not end parsing: a later unknown option is still refused. A value longer than 40
// bytes is shown cut, with its full length, so 50 ones show as 40 followed by "...' (50 bytes)".
TEST(RelaysimArguments, MistakesGiveTheirLine) {
    const struct {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"--cards", "0"}, "--cards takes a number from 1 to 255, not '0'"},
        {{"--cards", " 3"}, "--cards takes a number from 1 to 255, not ' 3'"},
        {{"--delay=60001"}, "--delay takes a number from 0 to 60000, not '60001'"},
        {{"--delay"}, "--delay needs a value"},
        {{"--link", ""}, "--link needs a path"},
        {{"--no-pace="}, "--no-pace takes no value"},
        {{"--help", "-x"}, "unknown option '-x'"},
        {{"--cards=" + std::string(50, '1')},
         "--cards takes a number from 1 to 255, not '" + std::string(40, '1') + "...' (50 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front().substr(0, 40));
        const auto parsed = Parse(c.args);
        const auto* error = std::get_if<relaysim::UsageError>(&parsed);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->text, c.text);
    }
}

}  // namespace
