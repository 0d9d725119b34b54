// The driver on a pseudo-terminal: Init, the exchange of frames, the frame
// log, every failure of the link and the port given back.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

#include "TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Reports = std::vector<std::string>;

// Whole milliseconds on the steady clock, truncated, so a wait of 450.9 ms reads as 450 and still
// meets the lower bounds below.
long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Every test records the reports; the fixture's own line is a fresh pty.
class Exchange : public testing::Test {
protected:
    // Drops the reports a test chose not to check, such as those of a destructor that ran after
    // its last expectation.
    void TearDown() override { platform.events.clear(); }

    // Declared before scope, which is built from it; members are destroyed in reverse order, so
    // the platform outlives the scope that installs it.
    RecordingPlatform platform;
    morvane::ScopedPlatform scope{platform};
    // A fresh pseudo-terminal for each test, so no bytes or settings carry from one test to the
    // next.
    PtyLine line;
};

// A driver that was never initialised has handle 0, not INVALID_HANDLE_VALUE. Its destructor still
// tries all three release steps on that handle, and each one fails and is reported in order.
TEST_F(Exchange, AFreshDriverHasABareLogAndReportsItsNeverOpenedPortOnDestruction) {
    {
        CRelayCard card;
        // The log always starts with an all-zero head node, and frames are appended after it.
        FrameNode* head = card.GetFrameLog();
        EXPECT_EQ(head->Frame, Frame(0, 0, 0, 0));
        EXPECT_EQ(head->pNext, nullptr);
        EXPECT_EQ(card.LastFrameNode(), head);
        EXPECT_EQ(card.GetHandle(), 0);
    }
    EXPECT_EQ(platform.Reports(),
              (Reports{"CRelayCard::~CRelayCard : SetCommState", "CRelayCard::~CRelayCard : SetCommTimeouts",
                       "CRelayCard::~CRelayCard : CloseHandle"}));
    // rfind at position 0 is a prefix test, so every box text must begin with this error prefix.
    for (const auto& text : platform.BoxTexts()) EXPECT_EQ(text.rfind("ERROR: 9: ", 0), 0u) << text;
}

// With nothing on the line, the SETUP frame goes out and the read runs to its 450 ms total.
// Silence is not an error here, so Init returns 1, reports nothing and leaves the max address at
// 0.
TEST_F(Exchange, InitWithNoCardWaitsOutTheQuietReadAndLearnsNothing) {
    CRelayCard card;
    auto t = Clock::now();
    EXPECT_EQ(card.Init(line.Path().c_str()), 1);
    auto ms = MsSince(t);
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 1000);
    // Asking for up to 8 bytes shows that exactly the four SETUP bytes were written and nothing
    // more.
    EXPECT_EQ(line.Read(8, 100ms), (Bytes{1, 1, 0, 0}));
    EXPECT_EQ(LogOf(card), (std::vector<RelayFrame>{Frame(1, 1, 0, 0)}));
    EXPECT_EQ(card.GetMaxAddress(), 0);
    EXPECT_TRUE(platform.Reports().empty());
}

// The answers carry addresses 1 to 3 and the passed-on SETUP frame carries 4, yet the max address
// comes out as 3.
TEST_F(Exchange, InitLogsEveryAnswerOfTheChainAndLearnsTheLastAddress) {
    CRelayCard card;
    // Three cards answer, then the SETUP frame passed on by the last one.
    const std::vector<RelayFrame> answers = {Frame(254, 1, 0x10), Frame(254, 2, 0x11), Frame(254, 3, 0x13),
                                             Frame(1, 4, 0)};
    {
        // The player answers the written frame with all four frames at once. The block ends the
        // player before the log is checked.
        CardPlayer player(line, [&](const Bytes&) { return Concat({answers[0], answers[1], answers[2], answers[3]}); });
        EXPECT_EQ(card.Init(line.Path().c_str()), 1);
    }
    std::vector<RelayFrame> expected = {Frame(1, 1, 0, 0)};
    expected.insert(expected.end(), answers.begin(), answers.end());
    // 0x11 and 0x13 are the ASCII XON and XOFF codes; with software flow control on, the line
    // would swallow them and the log would come up short.
    EXPECT_EQ(LogOf(card), expected) << "bytes 0x11 and 0x13 are data, not flow control";
    EXPECT_EQ(card.GetMaxAddress(), 3);
    EXPECT_TRUE(platform.Reports().empty());
}

// The three-byte Frame sets the checksum to the XOR of its bytes, so good carries 253 ^ 2 ^ 5 =
// 0xFA. Refused forces 0x00 and fails the check, the exchange ends there, and third stays on the
// line.
TEST_F(Exchange, ARefusedAnswerEndsTheExchangeAndWhatFollowsItOpensTheNext) {
    CRelayCard card;
    {
        CardPlayer player(line, [](const Bytes&) { return BytesOf(Frame(254, 3, 0)); });
        ASSERT_EQ(card.Init(line.Path().c_str()), 1);
    }
    // GET_PORT to card 2: a good answer, a refused one, then a third.
    const RelayFrame good = Frame(253, 2, 0x05), refused = Frame(253, 2, 0x05, 0x00), third = Frame(253, 2, 0x06);
    {
        CardPlayer player(line, [&](const Bytes&) { return Concat({good, refused, third}); });
        card.SetWriteCommand(GET_PORT);
        card.SetWriteAddress(2);
        EXPECT_EQ(card.SendWriteFrame(), 0);
    }
    // The log holds the sent GET_PORT frame and the answers up to and including the refused one,
    // but not third.
    EXPECT_EQ(LogOf(card), (std::vector<RelayFrame>{Frame(2, 2, 0), good, refused}));
    EXPECT_EQ(platform.Reports(), (Reports{"CRelayCard::CheckResponse : Checksumerror"}));
    EXPECT_TRUE(card.LastFrameRefused());

    // The next send reads the frame left on the line first; the old nodes are gone.
    EXPECT_EQ(card.SendWriteFrame(), 1);
    // A new send frees the previous exchange's nodes, so only this exchange's frames follow the
    // head.
    EXPECT_EQ(LogOf(card), (std::vector<RelayFrame>{Frame(2, 2, 0), third}));
    EXPECT_FALSE(card.LastFrameRefused());
}

// Two bytes, then silence: the 50 ms interval ends the read well before the 450 ms total. The
// incomplete frame is reported but never logged.
TEST_F(Exchange, APartialFrameIsReportedAndNotLogged) {
    CRelayCard card;
    {
        CardPlayer player(line, [](const Bytes&) { return Concat({Frame(254, 2, 0)}); });
        ASSERT_EQ(card.Init(line.Path().c_str()), 1);
    }
    {
        CardPlayer player(line, [](const Bytes&) { return Bytes{0xFD, 0x01}; });
        card.SetWriteCommand(GET_PORT);
        card.SetWriteAddress(1);
        EXPECT_EQ(card.SendWriteFrame(), 0);
        const auto ended = Clock::now();
        EXPECT_LT(ended - player.LastAnswerAt(), 300ms) << "the interval ends the read, not the total";
    }
    EXPECT_EQ(platform.Reports(), (Reports{"CRelayCard::ReadResponse : ReadFile : read more or less as 4 bytes"}));
    // Only the sent frame is logged; the two stray bytes never become a node.
    EXPECT_EQ(LogOf(card), (std::vector<RelayFrame>{Frame(2, 1, 0)}));
    // The two bytes lie over the previous frame's first two.
    EXPECT_EQ(card.GetReadFrame(), Frame(0xFD, 0x01, 0, 0xFE ^ 2 ^ 0));
}

// The 80 ms gap exceeds the 50 ms interval, so the read stops after FF 00 and reports a partial
// frame even though the other half follows.
TEST_F(Exchange, AFrameWhoseBytesComeFurtherApartThanTheIntervalIsCut) {
    CRelayCard card;
    ASSERT_EQ(card.Init(line.Path().c_str()), 1);
    std::thread cards([&] {
        // Waits for the driver's four bytes, so the answer is written only after the frame has
        // gone out.
        ASSERT_EQ(line.Read(4).size(), 4u);
        line.Write({0xFF, 0x00});
        std::this_thread::sleep_for(80ms);
        line.Write({0x00, 0xFF});
    });
    card.SetWriteCommand(NO_OPERATION);
    card.SetWriteAddress(0);
    EXPECT_EQ(card.SendWriteFrame(), 0);
    cards.join();
    EXPECT_EQ(platform.Reports(), (Reports{"CRelayCard::ReadResponse : ReadFile : read more or less as 4 bytes"}));
}

// An answer that never comes is not an error: the send returns 1 after the full quiet read, timed
// here between 450 and 1000 ms.
TEST_F(Exchange, AnUnansweredQueryCostsOneQuietRead) {
    CRelayCard card;
    ASSERT_EQ(card.Init(line.Path().c_str()), 1);
    // Takes Init's SETUP frame off the line, so the line holds only what this send writes.
    line.Read(4, 50ms);
    auto t = Clock::now();
    card.SetWriteCommand(NO_OPERATION);
    card.SetWriteAddress(0);
    EXPECT_EQ(card.SendWriteFrame(), 1);
    auto ms = MsSince(t);
    EXPECT_GE(ms, 450);
    EXPECT_LT(ms, 1000);
}

// A failed open leaves the handle at INVALID_HANDLE_VALUE. The driver still logs each frame it
// sends and then fails at the write, and its destructor still tries every release step.
TEST_F(Exchange, OpenFailuresAreReportedAndLaterSendsFailToWrite) {
    struct Case {
        const char* what;
        bool busy;
        DWORD codes[2];
    } cases[] = {{"missing port", false, {ENOENT, ENOENT}},
                 {"port held by another driver", true, {EWOULDBLOCK, EBUSY}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform.events.clear();
        // Lives for one pass of the loop; in the busy case it holds the port while card tries to
        // open it.
        CRelayCard holder;
        if (c.busy) {
            ASSERT_EQ(holder.Init(line.Path().c_str()), 1);
        }
        // Drops the holder's own reports, so only card's reports are compared.
        platform.events.clear();
        {
            CRelayCard card;
            const std::string path = c.busy ? line.Path() : "/dev/ttyMorvaneMissing";
            EXPECT_EQ(card.Init(path.c_str()), 0);
            ASSERT_EQ(platform.Reports(), (Reports{"CRelayCard::Init : CreateFile"}));
            const std::string box = platform.BoxTexts()[0];
            // Either of the two codes is accepted, since the platform may refuse a held or missing
            // port with either one.
            EXPECT_TRUE(box.rfind("ERROR: " + std::to_string(c.codes[0]) + ": ", 0) == 0 ||
                        box.rfind("ERROR: " + std::to_string(c.codes[1]) + ": ", 0) == 0)
                << box;
            EXPECT_EQ(card.GetHandle(), INVALID_HANDLE_VALUE);
            EXPECT_EQ(LogOf(card), (std::vector<RelayFrame>{Frame(0, 0, 0, 0)}));

            platform.events.clear();
            EXPECT_EQ(card.RelayCardOn(), 0);
            EXPECT_EQ(platform.Reports(), (Reports{"CRelayCard::WriteCommand : WriteFile"}));
            // The frame is logged before the write fails: command 3 to address 0 with data 0xFF,
            // and checksum 3 ^ 0 ^ 0xFF = 0xFC.
            EXPECT_EQ(LogOf(card), (std::vector<RelayFrame>{Frame(3, 0, 0xFF, 0xFC)}));
            platform.events.clear();
        }
        // The destructor tries every step on the handle it has and reports each.
        EXPECT_EQ(platform.Reports(),
                  (Reports{"CRelayCard::~CRelayCard : SetCommState", "CRelayCard::~CRelayCard : SetCommTimeouts",
                           "CRelayCard::~CRelayCard : CloseHandle"}));
        platform.events.clear();
    }
}

// Describes one refused platform call during Init: what Init returns, what it reports, and whether
// any SETUP bytes reach the line.
struct RefusalCase {
    const char* call;
    int letThrough;  // calls of that name to let through first
    BOOL initResult;
    Reports reports;
    bool setupSent;
};

// Names each case as call+letThrough in the test output.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.call << "+" << c.letThrough; }

class InitRefusal : public Exchange, public testing::WithParamInterface<RefusalCase> {};

TEST_P(InitRefusal, IsReportedWhereItHappens) {
    const RefusalCase& c = GetParam();
    // shortWrite is not a platform call; instead of refusing, the platform writes only 2 of the 4
    // bytes.
    if (std::string(c.call) == "shortWrite")
        platform.shortWrite = 2;
    else
        platform.Refuse(c.call, EIO, c.letThrough);
    {
        CRelayCard card;
        EXPECT_EQ(card.Init(line.Path().c_str()), c.initResult);
        EXPECT_EQ(platform.Reports(), c.reports);
        Bytes sent = line.Read(4, 100ms);
        if (c.setupSent)
            EXPECT_FALSE(sent.empty());
        else
            EXPECT_TRUE(sent.empty()) << Hex(sent);
        platform.events.clear();
        platform.shortWrite = -1;
        // Assigned in place, so the object that scope was built from keeps its address, and the
        // destructor's steps run without refusals.
        platform = RecordingPlatform();
    }
}

// Init sets state and timeouts before writing, so refusing either one sends nothing. A refused
// SetCommMask is reported, yet Init still sends SETUP and returns 1. A refused ReadFile comes
// after the frame is already out.
INSTANTIATE_TEST_SUITE_P(
    Calls, InitRefusal,
    testing::Values(
        RefusalCase{"SetCommState", 0, 0, {"CRelayCard::Init : SetCommState"}, false},
        RefusalCase{"SetCommTimeouts", 0, 0, {"CRelayCard::Init : SetCommTimeouts"}, false},
        RefusalCase{"SetCommMask", 0, 1, {"CRelayCard::Init : SetCommMask"}, true},
        RefusalCase{
            "WriteFile", 0, 0, {"CRelayCard::WriteCommand : WriteFile", "CRelayCard::Init : WriteCommand"}, false},
        RefusalCase{"shortWrite",
                    0,
                    0,
                    {"CRealyCard::WriteCommand : WriteFile : writes more or less as 4 bytes",
                     "CRelayCard::Init : WriteCommand"},
                    true},
        RefusalCase{
            "ReadFile", 0, 0, {"CRelayCard::ReadResponse : ReadFile", "CRelayCard::Init : WriteCommand"}, true}));

TEST_F(Exchange, TheLineIsGivenBackExactlyAsFoundOnEveryWayOut) {
    // Taken before any driver touches the line; each of the three ways out below must restore
    // exactly these settings.
    const termios found = line.Settings();
    {
        CRelayCard card;
        ASSERT_EQ(card.Init(line.Path().c_str()), 1);
        // Init must change the settings, or the restore checks below would prove nothing.
        EXPECT_FALSE(SameLine(line.Settings(), found)) << "Init configured the line";
        // Frames carry 0x11 and 0x13 as data, so XON/XOFF handling must be off.
        EXPECT_EQ(line.Settings().c_iflag & (IXON | IXOFF), 0u) << "no software flow control on binary frames";
    }
    EXPECT_TRUE(SameLine(line.Settings(), found)) << "by the destructor";
    EXPECT_TRUE(platform.Reports().empty());

    {
        CRelayCard card;
        ASSERT_EQ(card.Init(line.Path().c_str()), 1);
        EXPECT_EQ(card.Release(), 1);
        EXPECT_TRUE(SameLine(line.Settings(), found)) << "by Release";
        // Released: the port is free for another program.
        HANDLE other = morvane::CurrentPlatform().CreateFileA(line.Path().c_str());
        EXPECT_NE(other, INVALID_HANDLE_VALUE);
        morvane::CurrentPlatform().CloseHandle(other);
    }
    EXPECT_TRUE(platform.Reports().empty()) << "the destructor leaves a released port alone";

    {
        CRelayCard card;
        // SetCommTimeouts is refused after SetCommState has already changed the line, so the
        // settings have moved before Init fails.
        platform.Refuse("SetCommTimeouts", EIO);
        EXPECT_EQ(card.Init(line.Path().c_str()), 0);
        platform = RecordingPlatform();
    }
    EXPECT_TRUE(SameLine(line.Settings(), found)) << "after a failed Init";
}

// A second Init on another path closes the first port, restores its settings and sends SETUP on
// the new one.
TEST_F(Exchange, ASecondInitGivesTheFirstPortBack) {
    PtyLine second;
    const termios found = line.Settings();
    CRelayCard card;
    ASSERT_EQ(card.Init(line.Path().c_str()), 1);
    ASSERT_EQ(card.Init(second.Path().c_str()), 1);
    EXPECT_TRUE(SameLine(line.Settings(), found));
    HANDLE other = morvane::CurrentPlatform().CreateFileA(line.Path().c_str());
    EXPECT_NE(other, INVALID_HANDLE_VALUE) << "the first port was closed";
    morvane::CurrentPlatform().CloseHandle(other);
    EXPECT_EQ(second.Read(4, 100ms), (Bytes{1, 1, 0, 0}));
    EXPECT_TRUE(platform.Reports().empty());
}

struct ReleaseCase {
    const char* call;
    Reports releaseReports;
    Reports destructorReports;
};

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.call; }

class ReleaseRefusal : public Exchange, public testing::WithParamInterface<ReleaseCase> {};

// Release stops at the first refused step and returns 0. The destructor goes on past a refused
// step, so with the refusal still in force it reports only that step.
TEST_P(ReleaseRefusal, StopsAtTheFirstRefusedStep) {
    const ReleaseCase& c = GetParam();
    {
        CRelayCard card;
        ASSERT_EQ(card.Init(line.Path().c_str()), 1);
        platform.Refuse(c.call, EIO);
        EXPECT_EQ(card.Release(), 0);
        EXPECT_EQ(platform.Reports(), c.releaseReports);
        platform.events.clear();
    }
    EXPECT_EQ(platform.Reports(), c.destructorReports);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ReleaseRefusal,
    testing::Values(
        ReleaseCase{"SetCommState", {"CRelayCard::Release : SetCommState"}, {"CRelayCard::~CRelayCard : SetCommState"}},
        ReleaseCase{"SetCommTimeouts",
                    {"CRelayCard::Release : SetCommTimeouts"},
                    {"CRelayCard::~CRelayCard : SetCommTimeouts"}},
        ReleaseCase{"CloseHandle", {"CRelayCard::Release : CloseHandle"}, {"CRelayCard::~CRelayCard : CloseHandle"}}));

// Half a frame arrives, then the master side closes. The read fails on the hang-up and reports it,
// and with the port gone every later send fails at the write.
TEST_F(Exchange, AnUnpluggedAdapterFailsTheReadOnceAndThenEverySend) {
    CRelayCard card;
    ASSERT_EQ(card.Init(line.Path().c_str()), 1);
    Clock::time_point unplugged;
    std::thread unplug([&] {
        line.Read(4);
        line.Write({0xFF, 0x00});  // half a frame, then the adapter is gone
        std::this_thread::sleep_for(10ms);
        line.CloseMaster();
        unplugged = Clock::now();
    });
    card.SetWriteCommand(NO_OPERATION);
    card.SetWriteAddress(0);
    EXPECT_EQ(card.SendWriteFrame(), 0);
    unplug.join();
    // Measured from the close, so the read must end on the hang-up rather than on the 450 ms
    // total.
    EXPECT_LT(MsSince(unplugged), 300) << "a hang-up is not a quiet line";
    EXPECT_EQ(platform.Reports(), (Reports{"CRelayCard::ReadResponse : ReadFile"}));
    platform.events.clear();

    EXPECT_EQ(card.SendWriteFrame(), 0);
    EXPECT_EQ(platform.Reports(), (Reports{"CRelayCard::WriteCommand : WriteFile"}));
    platform.events.clear();
}

// Blocks of 64 NOP frames, 256 bytes each, keep the line busy with no 50 ms gap, so only the frame
// limit ends the read. The log then holds the sent frame plus exactly that many answers.
TEST_F(Exchange, ALineThatNeverFallsQuietEndsAfterTheFrameLimit) {
    CRelayCard card;
    ASSERT_EQ(card.Init(line.Path().c_str()), 1);
    // Takes Init's SETUP frame off the line before the flood starts.
    line.Read(4, 50ms);
    std::atomic<bool> stop{false};
    std::thread babble([&] {
        // Waits for the driver's frame before flooding the line.
        line.Read(4);
        const Bytes nop = BytesOf(Frame(255, 0, 0));
        Bytes block;
        for (int i = 0; i < 64; ++i) block.insert(block.end(), nop.begin(), nop.end());
        while (!stop) line.Write(block, 50ms);
    });
    auto t = Clock::now();
    card.SetWriteCommand(NO_OPERATION);
    card.SetWriteAddress(0);
    EXPECT_EQ(card.SendWriteFrame(), 0);
    stop = true;
    babble.join();
    EXPECT_LT(MsSince(t), 5000);
    EXPECT_EQ(platform.Reports(), (Reports{"CRelayCard::ReadResponse : too many frames"}));
    EXPECT_EQ(LogOf(card).size(), 1u + CRelayCard::MaxFramesPerExchange);
    platform.events.clear();
}

}  // namespace

namespace {

// FF 00 00 is how a line that marks errors presents a break. With PARMRK on, the driver takes
// those bytes as a line error, fails that read, and leaves the frame behind for the next send.
TEST_F(Exchange, ALineErrorFailsTheReadOnceAndTheNextExchangeWorks) {
    CRelayCard card;
    ASSERT_EQ(card.Init(line.Path().c_str()), 1);
    line.Read(4, 50ms);
    // What the line discipline queues for a break while errors are marked:
    // FF 00 00. Queue it unmarked so that it stands as written, then put the
    // driver's settings back.
    termios driverSettings = line.Settings();
    termios unmarked = driverSettings;
    unmarked.c_iflag &= ~PARMRK;
    ASSERT_EQ(tcsetattr(line.Slave(), TCSANOW, &unmarked), 0);
    line.Write({0xFF, 0x00, 0x00});
    line.Write(BytesOf(Frame(0, 0, 0)));  // no FF in it: it was queued unmarked
    // No byte comes back on the master side, so nothing written was echoed.
    ASSERT_EQ(line.Read(1, 50ms).size(), 0u);
    ASSERT_EQ(tcsetattr(line.Slave(), TCSANOW, &driverSettings), 0);

    card.SetWriteCommand(NO_OPERATION);
    card.SetWriteAddress(0);
    EXPECT_EQ(card.SendWriteFrame(), 0);
    EXPECT_EQ(platform.Reports(), (Reports{"CRelayCard::ReadResponse : ReadFile"}));
    platform.events.clear();

    // Not kept standing: the frame behind the error is read by the next send.
    EXPECT_EQ(card.SendWriteFrame(), 1);
    // The NO_OPERATION frame to address 0 and the queued answer are both four zero bytes.
    EXPECT_EQ(LogOf(card), (std::vector<RelayFrame>{Frame(0, 0, 0), Frame(0, 0, 0)}));
    EXPECT_TRUE(platform.Reports().empty());
}

// A directory fails at the open itself. A plain file and /dev/null open but refuse terminal
// settings, so Init fails before any frame is written.
TEST_F(Exchange, APortThatIsNotATerminalIsRefusedAndNothingIsWrittenToIt) {
    char dir[] = "/tmp/morvane-notatty-XXXXXX";
    // mkdtemp replaces the Xs with a unique name, so runs do not collide.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/plain";
    {
        FILE* f = fopen(file.c_str(), "w");
        fputs("keep", f);
        fclose(f);
    }
    struct Case {
        std::string path;
        Reports init;
    } cases[] = {
        {dir, {"CRelayCard::Init : CreateFile"}},
        {file, {"CRelayCard::Init : SetCommState"}},
        {"/dev/null", {"CRelayCard::Init : SetCommState"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        {
            CRelayCard card;
            EXPECT_EQ(card.Init(c.path.c_str()), 0);
            EXPECT_EQ(platform.Reports(), c.init);
            platform.events.clear();
        }
        platform.events.clear();
    }
    FILE* f = fopen(file.c_str(), "r");
    char buf[16] = {};
    fgets(buf, sizeof buf, f);
    fclose(f);
    EXPECT_STREQ(buf, "keep") << "nothing was sent to the file";
    unlink(file.c_str());
    rmdir(dir);
}

// The card is still alive and holding the port, so RestoreOpenPorts alone must bring back the
// settings found before Init.
TEST_F(Exchange, RestoringOpenPortsGivesTheLineBackWithoutTheDriver) {
    const termios found = line.Settings();
    CRelayCard card;
    ASSERT_EQ(card.Init(line.Path().c_str()), 1);
    ASSERT_FALSE(SameLine(line.Settings(), found));
    morvane::RestoreOpenPorts();  // what a signal handler does before the process ends
    EXPECT_TRUE(SameLine(line.Settings(), found));
}

}  // namespace
