// The per-object report observer: it hears each report of its own object,
// with the location, code and one-line system text, before anything is
// written; it decides whether the report goes on to the debug output and
// the box; other objects and the box hook are untouched; it goes with its
// object.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "Platform.h"
#include "ReportLocations.h"
#include "TestSupport.h"

namespace {

struct Heard {
    std::string location;
    DWORD code;
    std::string text;
};

CRelayCard::ReportObserver Recorder(std::vector<Heard>& into, bool passOn) {
    return [&into, passOn](const CRelayCardReport& r) {
        into.push_back({r.location, r.code, r.systemText});
        return passOn;
    };
}

TEST(ReportObserver, HearsTheReportWhole_AndKeepsItFromDebugAndBox) {
    RecordingPlatform platform;
    morvane::ScopedPlatform scope(platform);
    std::vector<Heard> heard;
    {
        CRelayCard card;
        card.SetReportObserver(Recorder(heard, false));
        morvane::SetLastError(ENOENT);
        EXPECT_EQ(card.MyErrorMessage(morvane::where::kInitCreateFile), 0);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].location, morvane::where::kInitCreateFile);
        EXPECT_EQ(heard[0].code, static_cast<DWORD>(ENOENT));
        EXPECT_EQ(heard[0].text, "No such file or directory");
        EXPECT_TRUE(platform.events.empty()) << "a kept report reached " << platform.events[0].kind;
        heard.clear();
    }
    // The destructor of a driver that never opened reports its three failed
    // calls: the observer hears them, nobody else does.
    EXPECT_EQ(heard.size(), 3u);
    EXPECT_TRUE(platform.events.empty());
}

TEST(ReportObserver, PassedOnReportsAreFormattedAsWithoutOne) {
    RecordingPlatform platform;
    morvane::ScopedPlatform scope(platform);
    std::vector<Heard> heard;
    CRelayCard card;
    card.SetReportObserver(Recorder(heard, true));
    morvane::SetLastError(EIO);
    card.MyErrorMessage(morvane::where::kReadFile);
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_EQ(platform.events.size(), 2u);
    EXPECT_EQ(platform.events[0].text, "ERROR: 5: CRelayCard::ReadResponse : ReadFile.\n\rInput/output error\r\n");
    EXPECT_EQ(platform.events[1].kind, "box");
    card.SetReportObserver(nullptr);
    platform.events.clear();
}

// The box takes the system's text broken into lines of 80 characters (a
// Windows text can be that long); the observer gets it on one line.
class WrappingPlatform : public RecordingPlatform {
public:
    DWORD FormatMessageA(DWORD, unsigned, char** text) override {
        static const char wrapped[] = "The semaphore timeout period\r\nhas expired.\r\n";
        *text = static_cast<char*>(LocalAlloc(sizeof wrapped));
        std::memcpy(*text, wrapped, sizeof wrapped);
        return sizeof wrapped - 1;
    }
};

TEST(ReportObserver, GetsTheSystemTextOnOneLine) {
    WrappingPlatform platform;
    morvane::ScopedPlatform scope(platform);
    std::vector<Heard> heard;
    CRelayCard card;
    card.SetReportObserver(Recorder(heard, true));
    morvane::SetLastError(0);
    card.MyErrorMessage("L");
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].text, "The semaphore timeout period has expired.");
    ASSERT_EQ(platform.BoxTexts().size(), 1u);
    EXPECT_EQ(platform.BoxTexts()[0], "ERROR: 0: L.\n\rThe semaphore timeout period\r\nhas expired.\r\n\r\n")
        << "the box keeps the text as the system gave it";
    card.SetReportObserver(nullptr);
    platform.events.clear();
}

TEST(ReportObserver, BelongsToItsObjectOnly) {
    RecordingPlatform platform;
    morvane::ScopedPlatform scope(platform);
    std::vector<std::string> hooked;
    auto previous = morvane::SetMessageBoxHook([&hooked](const char* text, const char*) {
        hooked.push_back(text);
        return 1;
    });
    std::vector<Heard> heard;
    CRelayCard observed;
    CRelayCard other;
    observed.SetReportObserver(Recorder(heard, false));
    morvane::SetLastError(EIO);
    other.MyErrorMessage(morvane::where::kReadFile);
    EXPECT_TRUE(heard.empty()) << "another object's report reached the observer";
    EXPECT_EQ(platform.BoxTexts().size(), 1u) << "another object's report must go on as before";
    observed.MyErrorMessage(morvane::where::kReadFile);
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(platform.BoxTexts().size(), 1u);
    observed.SetReportObserver(nullptr);
    morvane::SetMessageBoxHook(std::move(previous));
    platform.events.clear();
}

// An object made later at the same address must not inherit the observer
// of one that is gone.
TEST(ReportObserver, GoesWithItsObject) {
    RecordingPlatform platform;
    morvane::ScopedPlatform scope(platform);
    std::vector<Heard> heard;
    alignas(CRelayCard) unsigned char storage[sizeof(CRelayCard)];
    auto* first = new (storage) CRelayCard;
    first->SetReportObserver(Recorder(heard, false));
    first->~CRelayCard();
    heard.clear();
    auto* second = new (storage) CRelayCard;
    morvane::SetLastError(EIO);
    second->MyErrorMessage(morvane::where::kReadFile);
    EXPECT_TRUE(heard.empty()) << "a destroyed object's observer heard a report";
    EXPECT_EQ(platform.BoxTexts().size(), 1u);
    second->~CRelayCard();
    platform.events.clear();
}

}  // namespace
