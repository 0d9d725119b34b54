// relayctl's session run inside the test: what it keeps between commands.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "CommandLine.h"
#include "Session.h"

using namespace relayctl;

namespace {

Invocation Line(const Invocation& options, const std::string& text) {
    const ParseResult parsed = ParseBatchLine(options, text);
    const auto* inv = std::get_if<Invocation>(&parsed);
    EXPECT_NE(inv, nullptr) << text;
    return inv != nullptr ? *inv : options;
}

Invocation SimulatedChain(Byte cards) {
    Invocation options;
    options.simulateCards = cards;
    return options;
}

// A coprocess that keeps asking a chain that stops answering must not
// grow: each failed line's reports go with its result and nowhere else.
TEST(Session, KeepsNoReportsOfEarlierLines) {
    const Invocation options = SimulatedChain(3);
    Session session(options);
    session.Open();
    ASSERT_TRUE(session.InitOk());
    const char* lines[] = {"status 4", "on 9 1", "send SET_PORT 7 1", "status 1"};
    for (int round = 0; round < 50; ++round) {
        for (const char* text : lines) {
            const Outcome out = session.Run(Line(options, text), round + 1);
            EXPECT_EQ(session.KeptReports(), 0u) << text;
            if (std::string(text) != "status 1") {
                EXPECT_FALSE(out.ok) << text;
                EXPECT_FALSE(out.errors.empty()) << text << ": its reports went missing";
            } else {
                EXPECT_TRUE(out.ok) << text;
                EXPECT_TRUE(out.errors.empty()) << text << ": an earlier line's report came along";
            }
        }
    }
}

}  // namespace
