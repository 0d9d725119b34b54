// The error reporter: the exact report text, the order of its outputs, the
// fallback when memory runs out, and the system text it quotes.
#include <cerrno>
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

// An error code set as the thread's last error, the location passed to the reporter, and the full
// report text expected.
struct ReportCase {
    const char* name;
    DWORD code;
    const char* location;
    const char* expected;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportText : public testing::TestWithParam<ReportCase> {};

// MyErrorMessage returns 0 and emits the same text twice: first as debug output, then in a box
// with caption "MyErrorMessage".
TEST_P(ReportText, IsBuiltByteForByte) {
    const ReportCase& c = GetParam();
    RecordingPlatform platform;
    morvane::ScopedPlatform scope(platform);
    CRelayCard card;
    morvane::SetLastError(c.code);
    EXPECT_EQ(card.MyErrorMessage(c.location), 0);

    ASSERT_EQ(platform.events.size(), 2u);
    EXPECT_EQ(platform.events[0].kind, "debug") << "the debug output comes before the box";
    EXPECT_EQ(platform.events[0].text, c.expected);
    EXPECT_EQ(platform.events[1].kind, "box");
    EXPECT_EQ(platform.events[1].text, c.expected);
    EXPECT_EQ(platform.events[1].caption, "MyErrorMessage");
    platform.events.clear();  // the destructor's own reports are not this test's
}

// The report is "ERROR: code: location." then "\n\r", the system text and "\r\n". The code prints
// signed, so 0x80000000 prints as -2147483648 and 0xFFFFFFFF as -1. A code with no description
// leaves nothing between "\n\r" and "\r\n".
INSTANTIATE_TEST_SUITE_P(
    Codes, ReportText,
    testing::Values(ReportCase{"SystemText", 2, "CRelayCard::Init : CreateFile",
                               "ERROR: 2: CRelayCard::Init : CreateFile.\n\rNo such file or directory\r\n"},
                    ReportCase{"NoDescription", 9999, "CRelayCard::RelayOn : invalid relay number",
                               "ERROR: 9999: CRelayCard::RelayOn : invalid relay number.\n\r\r\n"},
                    ReportCase{"CodeZero", 0, "X", "ERROR: 0: X.\n\rSuccess\r\n"},
                    ReportCase{"HighBitPrintsNegative", 0x80000000u, "L", "ERROR: -2147483648: L.\n\r\r\n"},
                    ReportCase{"AllBitsPrintMinusOne", 0xFFFFFFFFu, "L", "ERROR: -1: L.\n\r\r\n"},
                    ReportCase{"EmptyLocation", 5, "", "ERROR: 5: .\n\rInput/output error\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fresh card's address check fails without any system call, so the report quotes whatever code
// the thread last set: EACCES, printed as 13.
TEST(ErrorReporter, ShowsTheThreadsCodeAfterACheckThatMadeNoSystemCall) {
    RecordingPlatform platform;
    morvane::ScopedPlatform scope(platform);
    CRelayCard card;
    morvane::SetLastError(EACCES);
    EXPECT_EQ(card.RelayOn(1, 1), 0);
    ASSERT_EQ(platform.BoxTexts().size(), 1u);
    EXPECT_EQ(platform.BoxTexts()[0],
              "ERROR: 13: CRelayCard::RelayOn : invalid card address.\n\rPermission denied\r\n");
    platform.events.clear();
}

TEST(ErrorReporter, FallsBackToAFixedBoxWhenTheReportBufferCannotBeHad) {
    // The fallback must hold both when the system text exists and when it does not.
    for (bool withDescription : {true, false}) {
        SCOPED_TRACE(withDescription ? "with a system text" : "without one");
        RecordingPlatform platform;
        platform.failAllocFrom = 2;  // the 1-byte empty text still comes, the report buffer does not
        morvane::ScopedPlatform scope(platform);
        CRelayCard card;
        morvane::SetLastError(withDescription ? ENOENT : 9999);
        EXPECT_EQ(card.MyErrorMessage("CRelayCard::Init : CreateFile"), 0);
        ASSERT_EQ(platform.events.size(), 1u) << "no debug output on this path";
        EXPECT_EQ(platform.events[0].kind, "box");
        EXPECT_EQ(platform.events[0].text, "Cannot properly report error.");
        EXPECT_EQ(platform.events[0].caption, "Fatal Error");
        platform.events.clear();
        // Reset before the card is destroyed at the end of the iteration, so the destructor's own
        // reports get their buffers.
        platform.failAllocFrom = 0;
    }
}

TEST(ErrorReporter, AsksForLinesOfEightyCharacters) {
    struct WidthSpy : RecordingPlatform {
        unsigned width = 0;
        // Records the width the reporter asks for, then forwards to the normal formatting so the
        // report still completes.
        DWORD FormatMessageA(DWORD code, unsigned maxWidth, char** text) override {
            width = maxWidth;
            return ForwardingPlatform::FormatMessageA(code, maxWidth, text);
        }
    } platform;
    morvane::ScopedPlatform scope(platform);
    CRelayCard card;
    morvane::SetLastError(ENOTTY);
    card.MyErrorMessage("L");
    EXPECT_EQ(platform.width, 80u);
    platform.events.clear();
}

// Text is broken at a space when the next word does not fit, otherwise mid-word, and lines are
// joined with "\r\n". At width 10, "Inappropriate" fills all ten columns with "Inappropri",
// leaving "ate ioctl" (9) and "for device" (10). The returned length counts the joined text
// without its terminator.
TEST(SystemText, IsBrokenIntoLinesOfTheAskedWidth) {
    morvane::Platform& platform = morvane::NativePlatform();
    struct Case {
        unsigned width;
        const char* expected;
    } cases[] = {
        {80, "Inappropriate ioctl for device"},
        {16, "Inappropriate\r\nioctl for device"},
        {10, "Inappropri\r\nate ioctl\r\nfor device"},
    };
    for (const auto& c : cases) {
        char* text = nullptr;
        DWORD length = platform.FormatMessageA(ENOTTY, c.width, &text);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.expected) << "width " << c.width;
        EXPECT_EQ(length, std::string(c.expected).size());
        // The buffer comes from FormatMessageA and is released through the same platform.
        platform.LocalFree(text);
    }
    // Preset to a non-null value, so the check shows that a code with no description both returns
    // 0 and sets the pointer to null.
    char* none = reinterpret_cast<char*>(1);
    EXPECT_EQ(platform.FormatMessageA(9999, 80, &none), 0u) << "glibc's \"Unknown error\" is no description";
    EXPECT_EQ(none, nullptr);
}

TEST(MessageBoxHook, ReceivesEveryReportOfTheRealPlatform) {
    std::vector<std::pair<std::string, std::string>> seen;
    // The returned previous hook is put back afterwards, so later tests see the real platform's
    // boxes again.
    auto previous = morvane::SetMessageBoxHook([&](const char* text, const char* caption) {
        seen.emplace_back(text, caption);
        return 1;
    });
    {
        // The port was never opened, so the destructor's first refused step reports code 9 with
        // the SetCommState location.
        CRelayCard card;  // never opened: its destructor reports three refused steps
    }
    morvane::SetMessageBoxHook(previous);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "ERROR: 9: CRelayCard::~CRelayCard : SetCommState.\n\rBad file descriptor\r\n");
    EXPECT_EQ(seen[0].second, "MyErrorMessage");
}

}  // namespace
