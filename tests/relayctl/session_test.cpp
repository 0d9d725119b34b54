// relayctl's session and its output, run inside the test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <variant>

#include "CardChain.h"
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

// A program that holds chains open (one a thread) runs relayctl's lines on
// them: each line's result is that of its own chain, reports included,
// however the threads interleave, and the card stays open.
TEST(SessionOnAHeldCard, RunsLinesOnTheCallersCardAndKeepsReportsPerThread) {
    struct Chain {
        std::unique_ptr<morvane::sim::CardChain> sim;
        CRelayCard card;
    };
    Chain chains[2];
    const Byte cards[2] = {2, 3};
    for (int i = 0; i < 2; ++i) {
        morvane::sim::ChainConfig config;
        config.cards = cards[i];
        chains[i].sim = std::make_unique<morvane::sim::CardChain>(std::move(config));
        ASSERT_TRUE(chains[i].sim->Start()) << chains[i].sim->Error();
        chains[i].card.SetExchangeEnd(CRelayCard::ExchangeEnd::AnswersIn);
        ASSERT_TRUE(chains[i].card.Init(chains[i].sim->SlavePath().c_str()));
    }
    std::vector<std::string> failures[2];
    auto work = [&](int i) {
        const std::string port = "rack" + std::to_string(i);
        for (int round = 0; round < 40; ++round) {
            const Invocation options;
            Session session(chains[i].card, port, cards[i], options);
            // Card 3 is on the second chain only: the first one's line fails
            // with the driver's report, the second one's passes without it.
            const Outcome out = session.Run(Line(options, "status 3"), round + 1);
            const std::string json = FormatJson(Line(options, "status 3"), out);
            const bool expected = i == 1;
            const bool reported = json.find("invalid card address") != std::string::npos;
            if (out.ok != expected || reported == expected ||
                json.find("\"port\":\"" + port + "\"") == std::string::npos)
                failures[i].push_back(json);
            const Outcome on = session.Run(Line(options, "on 1 " + std::to_string(round % 8 + 1)), round + 1);
            if (!on.ok || !on.errors.empty()) failures[i].push_back(FormatJson(Line(options, "on 1 1"), on));
        }
    };
    std::thread first(work, 0), second(work, 1);
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(failures[i].empty()) << "chain " << i << ": " << failures[i].size() << " wrong, the first "
                                         << (failures[i].empty() ? "" : failures[i].front());
        EXPECT_EQ(chains[i].sim->Cards()[0].relays, 0xFF) << "chain " << i;
        EXPECT_NE(chains[i].card.GetHandle(), INVALID_HANDLE_VALUE);
    }
    // The sessions are gone; the cards still work.
    for (auto& chain : chains) EXPECT_TRUE(chain.card.RelayOff(1, 1));
}

}  // namespace
