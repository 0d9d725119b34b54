// relayctl's session and its output, run inside the test.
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

// JSON is UTF-8: what is not passes as the replacement character, never
// as a raw byte that a JSON reader would refuse.
TEST(JsonString, IsValidUtf8WhateverItIsGiven) {
    const std::pair<std::string, std::string> cases[] = {
        {"on 1 1", "\"on 1 1\""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8C", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x8C\""},
        {"\"\\\n\r\t\x1B\x7F", "\"\\\"\\\\\\n\\r\\t\\u001b\\u007f\""},
        {"a\xFF"
         "b",
         "\"a\\ufffdb\""},
        {"\xC3", "\"\\ufffd\""},                        // cut short at the end
        {"\xC3(", "\"\\ufffd(\""},                      // cut short before ASCII
        {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
        {"\xC0\xAF", "\"\\ufffd\\ufffd\""},             // an overlong '/'
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(JsonString(text), json) << text;
}

}  // namespace
