// Each fault the chain can be told to make, seen from the host's side.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "SimTestSupport.h"

using namespace simtest;
using morvane::sim::CardChain;
using morvane::sim::Fault;
using morvane::sim::FaultKind;

namespace {

// kSetup's answer from a three-card chain is kA1, kA2, kA3 and then kA4, as Open checks. The
// content cases describe how each fault changes that sequence.
const Bytes kSetup = FrameBytes(1, 1, 0);
const Bytes kA1 = FrameBytes(254, 1, 0x10), kA2 = FrameBytes(254, 2, 0x10), kA3 = FrameBytes(254, 3, 0x10),
            kA4 = FrameBytes(1, 4, 0);
// Unfaulted, kGetPort2 is answered by kPort2 alone, as the first Send in
// ScopeCountsExchangesAndFaultsChangeWhileServing shows.
const Bytes kGetPort2 = FrameBytes(2, 2, 0);
const Bytes kPort2 = FrameBytes(253, 2, 0);

// Only kind and frame are set; the rest keep Fault's defaults. Frame 0 is what the cases use for a
// fault on every frame: BadChecksumInEveryFrame spoils all four answers.
Fault Make(FaultKind kind, int frame = 0) {
    Fault f;
    f.kind = kind;
    f.frame = frame;
    return f;
}

// A pointer to an int member lets one helper set any single field on a copy, as in
// With(Make(FaultKind::Extra), &Fault::count, 2).
Fault With(Fault f, int Fault::*field, int value) {
    f.*field = value;
    return f;
}

// Every bit of the fourth byte is flipped; this is the form the bad-checksum cases expect. The
// frame is taken by value so the constants stay unchanged.
Bytes Spoiled(Bytes frame) {
    frame[3] ^= 0xFF;
    return frame;
}

// Cut keeps the first n bytes; n may not exceed the frame's size.
Bytes Cut(const Bytes& frame, std::size_t n) {
    return Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
}

// A chain of three cards that has had its SETUP, with a host on the line.
class FaultTest : public ::testing::Test {
protected:
    // Each test starts on a fresh three-card chain that has already answered its SETUP.
    void SetUp() override { Open(FastConfig(3)); }

    // Tests may call Open again with another config. The host goes first, so the line it holds is
    // closed before the chain serving it is replaced.
    void Open(morvane::sim::ChainConfig config) {
        m_host.reset();
        m_chain = std::make_unique<CardChain>(std::move(config));
        // An ASSERT here returns only from Open. Called from SetUp it skips the test body; called
        // from a test body, the test goes on.
        ASSERT_TRUE(m_chain->Start()) << m_chain->Error();
        m_host = std::make_unique<RawHost>(m_chain->SlavePath());
        // This checks an unfaulted answer before any fault is set. It is also the exchange that
        // skip=1 lets through in FaultsGivenAtStartAreInForceFromTheFirstFrame.
        ASSERT_EQ(Hex(Exchange(*m_chain, *m_host, kSetup)), Hex(Concat({kA1, kA2, kA3, kA4})));
    }

    Bytes Send(const Bytes& frame) { return Exchange(*m_chain, *m_host, frame); }

    std::unique_ptr<CardChain> m_chain;
    std::unique_ptr<RawHost> m_host;
};

// One case: the faults set together, the one frame sent, and the exact bytes the host must get
// back.
struct ContentCase {
    const char* name;
    std::vector<Fault> faults;
    Bytes frame;
    Bytes expected;
};

// gtest prints a case by its name rather than as raw bytes.
std::ostream& operator<<(std::ostream& os, const ContentCase& c) { return os << c.name; }

// Traced: NoAnswer on frame 2 removes kA2 only. Extra with count 2 on kGetPort2 gives kPort2 three
// times, and Extra on frame 1 repeats kA1 right after itself. NoAnswer together with Extra leaves
// just the host's own frame. Stream with count 3 gives the answer plus three copies.
const ContentCase kContentCases[] = {
    {"NoAnswerAtAll", {Make(FaultKind::NoAnswer)}, kSetup, {}},
    {"NoAnswerForTheSecondFrame", {Make(FaultKind::NoAnswer, 2)}, kSetup, Concat({kA1, kA3, kA4})},
    {"BadChecksumInTheSecondFrame", {Make(FaultKind::BadChecksum, 2)}, kSetup, Concat({kA1, Spoiled(kA2), kA3, kA4})},
    {"BadChecksumInEveryFrame",
     {Make(FaultKind::BadChecksum)},
     kSetup,
     Concat({Spoiled(kA1), Spoiled(kA2), Spoiled(kA3), Spoiled(kA4)})},
    {"TruncatedToTwoBytes", {Make(FaultKind::Truncate)}, kGetPort2, Cut(kPort2, 2)},
    {"ThirdFrameTruncatedToOneByte",
     {With(Make(FaultKind::Truncate, 3), &Fault::bytes, 1)},
     kSetup,
     Concat({kA1, kA2, Cut(kA3, 1), kA4})},
    {"TwoExtraFramesAtTheEnd",
     {With(Make(FaultKind::Extra), &Fault::count, 2)},
     kGetPort2,
     Concat({kPort2, kPort2, kPort2})},
    {"ExtraFrameAfterTheFirst", {Make(FaultKind::Extra, 1)}, kSetup, Concat({kA1, kA1, kA2, kA3, kA4})},
    {"ExtraFrameWithoutAnswerCopiesTheHostsFrame",
     {Make(FaultKind::NoAnswer), Make(FaultKind::Extra)},
     kGetPort2,
     kGetPort2},
    {"StreamOfThree",
     {With(Make(FaultKind::Stream), &Fault::count, 3)},
     kGetPort2,
     Concat({kPort2, kPort2, kPort2, kPort2})},
};

class FaultContentTest : public FaultTest, public ::testing::WithParamInterface<ContentCase> {};

// The faults are set after Open's SETUP, so they act on this Send.
TEST_P(FaultContentTest, ChangesWhatComesBack) {
    ASSERT_TRUE(m_chain->SetFaults(GetParam().faults)) << m_chain->Error();
    EXPECT_EQ(Hex(Send(GetParam().frame)), Hex(GetParam().expected));
    // Nothing more is on its way.
    EXPECT_EQ(Hex(m_host->Read(1, 30ms)), "");
}

// The case name becomes the test name, so it must be letters and digits only.
INSTANTIATE_TEST_SUITE_P(Faults, FaultContentTest, ::testing::ValuesIn(kContentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, ScopeCountsExchangesAndFaultsChangeWhileServing) {
    // Let one exchange through, spoil the next, then leave the line alone.
    Fault f = Make(FaultKind::BadChecksum);
    f.skip = 1;
    f.exchanges = 1;
    // skip and exchanges together: the first Send is clean, the second spoiled, the third clean
    // again.
    ASSERT_TRUE(m_chain->SetFaults({f}));
    EXPECT_EQ(Hex(Send(kGetPort2)), Hex(kPort2));
    EXPECT_EQ(Hex(Send(kGetPort2)), Hex(Spoiled(kPort2)));
    EXPECT_EQ(Hex(Send(kGetPort2)), Hex(kPort2));

    // SetFaults replaces the set while the chain is serving. NoAnswer has no exchange count, so it
    // holds over two exchanges until ClearFaults.
    ASSERT_TRUE(m_chain->SetFaults({Make(FaultKind::NoAnswer)}));
    EXPECT_EQ(Hex(Send(kGetPort2)), "");
    EXPECT_EQ(Hex(Send(kGetPort2)), "") << "without a count a fault stays";
    m_chain->ClearFaults();
    EXPECT_EQ(Hex(Send(kGetPort2)), Hex(kPort2));
}

TEST_F(FaultTest, AnUnsoundFaultIsRefusedAndTheOldOnesStay) {
    ASSERT_TRUE(m_chain->SetFaults({Make(FaultKind::NoAnswer)}));
    // Each value breaks a rule also refused in text form, for example truncate bytes outside 1 to
    // 3 or gap ms below 1. Here the Fault is given directly, with no parser involved.
    const Fault unsound[] = {
        With(Make(FaultKind::Truncate), &Fault::bytes, 4),
        With(Make(FaultKind::Gap), &Fault::bytes, 0),
        With(Make(FaultKind::Gap), &Fault::ms, 0),
        With(Make(FaultKind::Late), &Fault::ms, -5),
        With(Make(FaultKind::Extra), &Fault::count, 0),
        With(Make(FaultKind::Stream), &Fault::count, -1),
        Make(FaultKind::NoAnswer, -1),
        With(Make(FaultKind::NoAnswer), &Fault::exchanges, -1),
        With(Make(FaultKind::NoAnswer), &Fault::skip, -1),
    };
    for (const Fault& f : unsound) {
        SCOPED_TRACE(morvane::sim::FaultKindName(f.kind));
        // CheckFault gives the reason on its own. SetFaults must refuse the same Fault and leave a
        // reason in Error().
        EXPECT_FALSE(morvane::sim::CheckFault(f).empty());
        EXPECT_FALSE(m_chain->SetFaults({f}));
        EXPECT_NE(m_chain->Error(), "");
    }
    // The NoAnswer set before the refusals is still in force.
    EXPECT_EQ(Hex(Send(kGetPort2)), "");
}

// Faults in the config act from the chain's first frame on, so without skip=1 Open's SETUP check
// would get no answer.
TEST_F(FaultTest, FaultsGivenAtStartAreInForceFromTheFirstFrame) {
    auto config = FastConfig(3);
    Fault f = Make(FaultKind::NoAnswer);
    f.skip = 1;  // the SETUP of Open() goes through
    config.faults = {f};
    Open(config);
    EXPECT_EQ(Hex(Send(kGetPort2)), "");
}

TEST_F(FaultTest, GapPausesInsideTheFrame) {
    // For each setting the pause falls after that many bytes of the four-byte answer.
    for (int bytes : {1, 2, 3}) {
        SCOPED_TRACE(bytes);
        Fault f = Make(FaultKind::Gap);
        f.bytes = bytes;
        f.exchanges = 1;
        ASSERT_TRUE(m_chain->SetFaults({f}));
        m_host->Write(kGetPort2);
        // ReadTimed gives each byte together with the time it arrived.
        const auto got = m_host->ReadTimed(4, 1s);
        ASSERT_EQ(got.size(), 4u);
        Bytes bytesGot;
        for (const auto& t : got) bytesGot.push_back(t.byte);
        EXPECT_EQ(Hex(bytesGot), Hex(kPort2));
        // The gap sits between byte bytes-1 and byte bytes; for bytes=2 that is got[2].at -
        // got[1].at.
        const auto pause = got[bytes].at - got[bytes - 1].at;
        // The pause is seen from the host: a reader that took the byte before
        // it late sees it shorter by that much (80 ms for the 100 ms gap, beside
        // a build). What the fault is for is a pause past the host's 50 ms.
        EXPECT_GT(pause, 50ms) << "the default gap is 100 ms, past the host's 50 ms";
        // The rest of the frame goes out in one write; a busy machine may
        // still hand it over late, but never as late as the gap itself.
        for (int i = 1; i < 4; ++i) {
            // The gap itself is left out; every other step must be shorter than it.
            if (i != bytes) {
                EXPECT_LT(got[i].at - got[i - 1].at, pause)
                    << "the frame paused longest somewhere other than after byte " << bytes;
            }
        }
    }
}

TEST_F(FaultTest, LateAnswersComeAfterTheHostsQuietTime) {
    // The whole exchange late by default.
    ASSERT_TRUE(m_chain->SetFaults({With(Make(FaultKind::Late), &Fault::exchanges, 1)}));
    auto sent = Clock::now();
    m_host->Write(kGetPort2);
    auto got = m_host->ReadTimed(4, 2s);
    ASSERT_EQ(got.size(), 4u);
    // With the default delay, the first byte may come no sooner than 450 ms and no later than 1500
    // ms after the write.
    EXPECT_GT(got[0].at - sent, 450ms);
    EXPECT_LT(got[0].at - sent, 1500ms);

    // Only from the third frame on.
    Fault f = Make(FaultKind::Late, 3);
    f.exchanges = 1;
    f.ms = 500;
    ASSERT_TRUE(m_chain->SetFaults({f}));
    sent = Clock::now();
    m_host->Write(kSetup);
    got = m_host->ReadTimed(16, 2s);
    ASSERT_EQ(got.size(), 16u);
    // 16 bytes are four frames, so got[8] starts the third frame. The 500 ms hold shows between
    // bytes 7 and 8.
    EXPECT_GT(got[8].at - got[7].at, 450ms);
    EXPECT_LT(got[15].at - got[8].at, 400ms) << "the last frame is not held a second time";
}

TEST_F(FaultTest, StreamKeepsTheLineBusyUntilTheFaultsChange) {
    auto config = FastConfig(3);
    config.pace = true;  // a stream at the line rate, as a babbling card would send it
    Open(config);
    Fault f = Make(FaultKind::Stream);
    f.count = 0;
    ASSERT_TRUE(m_chain->SetFaults({f}));
    const auto sent = Clock::now();
    m_host->Write(kGetPort2);
    // 400 bytes are 100 copies of the four-byte answer; count 0 means the stream has no end.
    Bytes got = m_host->Read(100 * 4, 500ms, 5s);
    ASSERT_EQ(got.size(), 100u * 4) << "the stream stopped";
    // 100 frames at 19200 baud take 208 ms.
    EXPECT_GT(Clock::now() - sent, 200ms);

    m_chain->ClearFaults();
    // What is already on the line arrives, then the line falls quiet.
    const auto quietFrom = Clock::now();
    // Whatever was already under way is read here and added to got.
    for (const auto& t : m_host->ReadTimed(1 << 20, 100ms, 3s)) got.push_back(t.byte);
    EXPECT_LT(Clock::now() - quietFrom, 2s) << "the stream went on";
    // The stream stops only between frames: the total is a multiple of 4 and every four bytes are
    // kPort2.
    ASSERT_EQ(got.size() % 4, 0u);
    for (std::size_t i = 0; i < got.size(); i += 4)
        ASSERT_EQ(Hex(Cut(Bytes(got.begin() + static_cast<std::ptrdiff_t>(i), got.end()), 4)), Hex(kPort2))
            << "at byte " << i;
    // Once the stream is gone, the chain answers a frame normally again.
    EXPECT_EQ(Hex(Send(kGetPort2)), Hex(kPort2));
}

// HostSeesHangUp polls for up to 2 s in 100 ms steps until POLLHUP shows. A read that returns 0 or
// an error then confirms that the line has ended rather than held more data.
bool HostSeesHangUp(RawHost& host) {
    const auto end = Clock::now() + 2s;
    while (Clock::now() < end) {
        pollfd p{host.Fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0 && (p.revents & POLLHUP)) {
            std::uint8_t b;
            return ::read(host.Fd(), &b, 1) <= 0;
        }
    }
    return false;
}

TEST_F(FaultTest, DropClosesTheLineInPlaceOfAFrame) {
    // Frame 2 of the SETUP answer is replaced by the drop, so only kA1 reaches the host.
    ASSERT_TRUE(m_chain->SetFaults({Make(FaultKind::DropLine, 2)}));
    m_host->Write(kSetup);
    EXPECT_EQ(Hex(m_host->Read(4, 1s)), Hex(kA1));
    EXPECT_TRUE(HostSeesHangUp(*m_host));
    EXPECT_TRUE(m_chain->LineDropped());
    struct stat st;
    // stat fails because the chain removes the slave path along with the line.
    EXPECT_NE(::stat(m_chain->SlavePath().c_str(), &st), 0) << "the line is gone";
}

TEST_F(FaultTest, DropLinePullsThePlugAtOnce) {
    EXPECT_FALSE(m_chain->LineDropped());
    // DropLine acts at once, without waiting for a frame; Stop afterwards must still be callable
    // on a dropped line.
    m_chain->DropLine();
    EXPECT_TRUE(HostSeesHangUp(*m_host));
    EXPECT_TRUE(m_chain->LineDropped());
    m_chain->Stop();
}

}  // namespace
