// The reader of the service's answers: what relayctl's JSON holds comes out
// whole (escapes and characters beyond ASCII included), and anything that is
// not such an answer is refused rather than half read.
#include <gtest/gtest.h>

#include <string>

#include "AnswerJson.h"

namespace {

using morvane::served::ParseAnswer;

// One answer that exercises every field a chain reads: a sent frame and a received, refused frame;
// a detail whose code is null; and a text with every JSON escape, including a surrogate pair and
// an escaped slash.
const std::string kAnswer =
    R"({"command":"status","port":"/dev/pts/4","highestAddress":3,"ok":false,)"
    R"("frames":[{"direction":"sent","hex":"02 02 00 00","bytes":[2,2,0,0],"refused":false},)"
    R"({"direction":"received","hex":"FD 02 81 7F","bytes":[253,2,129,127],"refused":true}],)"
    R"("value":129,"bits":"10000001","errors":["x"],)"
    R"("errorDetails":[{"location":"CRelayCard::CheckResponse : Checksumerror","code":0,"text":""},)"
    R"({"location":"relayctl","code":null,"text":"\"q\" \\ \/ \u00e9 \ud83d\ude00 \u0001\n"}],"warnings":["w"]})";

TEST(AnswerJson, ReadsEveryPartAChainUses) {
    const auto answer = ParseAnswer(kAnswer);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->highestAddress, 3);
    EXPECT_EQ(answer->value, 129);
    ASSERT_EQ(answer->frames.size(), 2u);
    EXPECT_FALSE(answer->frames[0].received);
    EXPECT_TRUE(answer->frames[1].received);
    EXPECT_TRUE(answer->frames[1].refused);
    EXPECT_EQ(answer->frames[1].bytes[0], 253);
    EXPECT_EQ(answer->frames[1].bytes[3], 127);
    ASSERT_EQ(answer->details.size(), 2u);
    EXPECT_EQ(answer->details[0].location, "CRelayCard::CheckResponse : Checksumerror");
    // The detail's null code is read as 0.
    EXPECT_EQ(answer->details[1].code, 0);
    EXPECT_EQ(answer->details[1].text, "\"q\" \\ / \xC3\xA9 \xF0\x9F\x98\x80 \x01\n");
    EXPECT_EQ(answer->warnings, std::vector<std::string>{"w"});
}

TEST(AnswerJson, RefusesWhatIsNoAnswer) {
    // Swaps the first occurrence of what. The EXPECT_NE flags a pattern that no longer matches
    // kAnswer, because such a case would silently test the unchanged, valid answer.
    auto replaced = [](const std::string& what, const std::string& with) {
        std::string text = kAnswer;
        const auto at = text.find(what);
        EXPECT_NE(at, std::string::npos) << what;
        return text.replace(at, what.size(), with);
    };
    // Each case breaks one rule: a wrong shape, trailing or missing text, a value of the wrong
    // type, an address past 255, a frame of three bytes or with a negative byte, a lone surrogate,
    // a bad hex digit, a raw newline inside a string, and nesting 100000 deep, all of which must
    // be refused.
    const std::string cases[] = {
        "",
        "[]",
        "{}",
        kAnswer + "x",
        kAnswer.substr(0, kAnswer.size() - 1),
        replaced(R"("ok":false)", R"("ok":"false")"),
        replaced(R"("highestAddress":3)", R"("highestAddress":256)"),
        replaced(R"("value":129)", R"("value":1.5)"),
        replaced(R"([253,2,129,127])", R"([253,2,129])"),
        replaced(R"([253,2,129,127])", R"([253,2,129,-1])"),
        replaced(R"(\ud83d\ude00)", R"(\ud83d)"),
        replaced(R"(\ud83d\ude00)", R"(\ude00)"),
        replaced(R"(\u00e9)", R"(\u00g9)"),
        replaced(R"(\n"})", "\n\"}"),
        std::string(100000, '[') + std::string(100000, ']'),
    };
    for (const std::string& text : cases) {
        // Only the first 120 characters, so the deep-nesting case does not flood the output.
        SCOPED_TRACE(text.substr(0, 120));
        EXPECT_FALSE(ParseAnswer(text));
    }
}

}  // namespace
