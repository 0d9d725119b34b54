// From a report to an Error: the kind follows from the location and the
// system code, the reason of a refused answer from the location; the line a
// program shows; and the result type's access rules.
#include <cerrno>
#include <gtest/gtest.h>
#include <string>

#include "Error.h"
#include "ReportLocations.h"
#include "Result.h"

namespace {

using morvane::ErrorKind;
namespace where = morvane::where;

struct KindCase {
    const char* location;
    int code;
    ErrorKind kind;
    const char* reason = "";
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.location << " / " << c.code; }

class Classification : public testing::TestWithParam<KindCase> {};

TEST_P(Classification, ComesFromLocationAndCode) {
    const KindCase& c = GetParam();
    const morvane::Error e = morvane::ErrorFromReport(c.location, c.code, "text");
    EXPECT_EQ(morvane::KindName(e.kind), std::string(morvane::KindName(c.kind)));
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.location, c.location);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.text, "text");
}

INSTANTIATE_TEST_SUITE_P(
    Reports, Classification,
    testing::Values(
        // The open: the same location means different things by its code.
        KindCase{where::kInitCreateFile, ENOENT, ErrorKind::PortNotFound},
        KindCase{where::kInitCreateFile, ECONNREFUSED, ErrorKind::PortNotFound},
        KindCase{where::kInitCreateFile, EBUSY, ErrorKind::PortBusy},
        KindCase{where::kInitCreateFile, EWOULDBLOCK, ErrorKind::PortBusy},
        KindCase{where::kInitCreateFile, EACCES, ErrorKind::PermissionDenied},
        KindCase{where::kInitCreateFile, EINVAL, ErrorKind::InvalidArgument},
        KindCase{where::kInitCreateFile, ETIMEDOUT, ErrorKind::Timeout},
        KindCase{where::kInitCreateFile, EMFILE, ErrorKind::Other},
        // The line once open: EIO is a hung-up terminal, and a busy code
        // from a read is a timeout, not a port held by others.
        KindCase{where::kReadFile, EIO, ErrorKind::LineLost},
        KindCase{where::kWriteFile, ECONNRESET, ErrorKind::LineLost},
        KindCase{where::kReleaseSetCommState, ENXIO, ErrorKind::LineLost},
        KindCase{where::kWriteFile, EWOULDBLOCK, ErrorKind::Timeout},
        KindCase{where::kInitSetCommState, ENOTTY, ErrorKind::Unsupported},
        KindCase{where::kInitPurgeComm, ENOMEM, ErrorKind::Other}, KindCase{where::kWriteShort, 0, ErrorKind::Timeout},
        // The answer check.
        KindCase{where::kChecksumError, 0, ErrorKind::AnswerRefused, "the checksum is wrong"},
        KindCase{where::kRefusedAnswer[2], 0, ErrorKind::AnswerRefused, "the answer does not fit GET_PORT"},
        KindCase{where::kRefusedAnswer[8], 0, ErrorKind::AnswerRefused, "the answer does not fit TOGGLE"},
        KindCase{where::kReadShort, 0, ErrorKind::AnswerRefused,
                 "an incomplete frame: fewer than 4 bytes came before the line fell quiet"},
        // Arguments: whatever code the thread happened to hold.
        KindCase{where::kRelayOnInvalidRelay, EACCES, ErrorKind::InvalidArgument},
        KindCase{where::kGetStatusByteBroadcast, 0, ErrorKind::InvalidArgument},
        KindCase{where::kUndefinedCommand, 0, ErrorKind::InvalidArgument},
        // Not a failure, and nothing known.
        KindCase{where::kUnreadFramesDiscarded, 0, ErrorKind::Other},
        KindCase{"somebody else's location", EBUSY, ErrorKind::Other}));

// A location worded a little differently is not taken for a known one.
TEST(Classification, NeedsTheExactLocation) {
    EXPECT_EQ(morvane::ErrorFromReport("CRelayCard::Init : CreateFile.", EBUSY, "").kind, ErrorKind::Other);
    EXPECT_EQ(morvane::ErrorFromReport("CRelayCard::CheckResponse : ERROR - BOGUS", 0, "").kind, ErrorKind::Other);
}

TEST(ErrorMessage, IsOneLineWithWhatIsKnown) {
    morvane::Error busy = morvane::ErrorFromReport(where::kInitCreateFile, EBUSY, "Device or resource busy");
    busy.holderPid = 4711;
    EXPECT_EQ(busy.Message(),
              "PortBusy: CRelayCard::Init : CreateFile: Device or resource busy (error 16), held by process 4711");
    const morvane::Error refused = morvane::ErrorFromReport(where::kChecksumError, 0, "");
    EXPECT_EQ(refused.Message(), "AnswerRefused: CRelayCard::CheckResponse : Checksumerror, the checksum is wrong");
}

TEST(Result, GivesTheValueOrTheError) {
    morvane::Result<int> good = 7;
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 7);
    EXPECT_EQ(good.value(), 7);

    struct Pair {
        int a, b;
    };
    morvane::Result<Pair> pair = Pair{1, 2};
    EXPECT_EQ(pair->b, 2);

    morvane::Result<int> bad = morvane::ErrorFromReport(where::kReadFile, EIO, "Input/output error");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::LineLost);
    EXPECT_EQ(bad.value_or(-1), -1);
    try {
        (void)bad.value();
        ADD_FAILURE() << "value() of an error returned";
    } catch (const morvane::BadResultAccess& e) {
        EXPECT_EQ(e.error().kind, ErrorKind::LineLost);
        EXPECT_EQ(std::string(e.what()), bad.error().Message());
    }

    morvane::Result<void> done;
    EXPECT_TRUE(done);
    EXPECT_NO_THROW(done.value());
    morvane::Result<void> failed = morvane::ErrorFromReport(where::kWriteFile, EIO, "");
    EXPECT_FALSE(failed);
    EXPECT_THROW(failed.value(), morvane::BadResultAccess);
}

}  // namespace
