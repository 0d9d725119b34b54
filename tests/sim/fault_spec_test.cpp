// The text form of a fault, as relaysim --fault takes it: what each spec
// parses to, and why an unsound one is refused. No chain and no process: the
// parser alone.
#include <gtest/gtest.h>

#include <string>

#include "CardChain.h"

using morvane::sim::Fault;
using morvane::sim::FaultKind;
using morvane::sim::FaultKindName;
using morvane::sim::ParseFault;

namespace {

// Every field, so that a failure shows which one is off.
std::string Describe(const Fault& f) {
    // Describe joins every field into one string, so that one EXPECT_EQ on two results compares
    // them all and prints both whole on a mismatch; a field not listed here is not compared by any
    // test in this file.
    return std::string(FaultKindName(f.kind)) + " frame=" + std::to_string(f.frame) +
           " bytes=" + std::to_string(f.bytes) + " count=" + std::to_string(f.count) + " ms=" + std::to_string(f.ms) +
           " exchanges=" + std::to_string(f.exchanges) + " skip=" + std::to_string(f.skip);
}

// kKinds is the tail every unknown-kind message ends with. It is kept as one constant so that each
// refusal row below appends the same text in the same order.
const std::string kKinds = " (no-answer, bad-checksum, truncate, gap, extra, late, stream, drop)";

// Fields a row does not name keep Fault's default member values. For example, "late:ms=1" must
// come back with frame, bytes, count, exchanges and skip all at their defaults and only ms set to
// 1. The two ends of each range (count=0 and 100000, ms=1 and 60000, frame=100000) are accepted
// here and refused one step past them in the next test.
TEST(FaultSpec, ASoundSpecGivesItsFaultWithTheDefaultsForWhatItLeavesOut) {
    const struct {
        const char* spec;
        Fault fault;
    } cases[] = {
        {"no-answer", {.kind = FaultKind::NoAnswer}},
        {"bad-checksum:frame=2", {.kind = FaultKind::BadChecksum, .frame = 2}},
        {"truncate:bytes=1,frame=3", {.kind = FaultKind::Truncate, .frame = 3, .bytes = 1}},
        // The kind's own pause is put in only when the fault acts.
        {"gap", {.kind = FaultKind::Gap, .ms = -1}},
        {"gap:bytes=3,ms=250", {.kind = FaultKind::Gap, .bytes = 3, .ms = 250}},
        {"extra:count=5,ms=0", {.kind = FaultKind::Extra, .count = 5, .ms = 0}},
        {"late:ms=1", {.kind = FaultKind::Late, .ms = 1}},
        {"late:ms=60000", {.kind = FaultKind::Late, .ms = 60000}},
        {"stream:count=0", {.kind = FaultKind::Stream, .count = 0}},
        {"stream:count=100000", {.kind = FaultKind::Stream, .count = 100000}},
        {"drop:frame=2,skip=1", {.kind = FaultKind::DropLine, .frame = 2, .skip = 1}},
        {"no-answer:frame=100000,exchanges=2,skip=3",
         {.kind = FaultKind::NoAnswer, .frame = 100000, .exchanges = 2, .skip = 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        std::string error;
        const auto fault = ParseFault(c.spec, &error);
        // ASSERT ends this case before *fault is read when parsing failed, and shows the parser's
        // reason.
        ASSERT_TRUE(fault) << error;
        EXPECT_EQ(Describe(*fault), Describe(c.fault));
        // Success must leave the reason empty, not just return a Fault.
        EXPECT_EQ(error, "");
    }
}

// Gap is in this list as well, so Fault{.kind = FaultKind::Gap} must equal what a bare "gap"
// parses to, the same value as the ms = -1 row in the test above.
TEST(FaultSpec, EveryKindIsKnownByTheNameItIsShownWith) {
    // These are the eight kinds kKinds names; each name FaultKindName gives must parse back to its
    // kind.
    for (FaultKind kind : {FaultKind::NoAnswer, FaultKind::BadChecksum, FaultKind::Truncate, FaultKind::Gap,
                           FaultKind::Extra, FaultKind::Late, FaultKind::Stream, FaultKind::DropLine}) {
        SCOPED_TRACE(FaultKindName(kind));
        std::string error;
        const auto fault = ParseFault(FaultKindName(kind), &error);
        ASSERT_TRUE(fault) << error;
        EXPECT_EQ(Describe(*fault), Describe(Fault{.kind = kind}));
    }
}

// Each message is "fault '<spec>': " followed by the reason, and the reason quotes only the piece
// at fault. For example, "meltdown:ms=5" reports the kind 'meltdown', not the whole spec.
TEST(FaultSpec, AnUnsoundSpecIsRefusedWithTheReason) {
    // One character past the 40 that are shown whole, so this is the shortest kind that gets cut.
    const std::string longKind(41, 'x');
    // With its 8-byte "late:ms=" prefix this spec is 100008 bytes long, the count the last row's
    // message reports for the spec, beside 100000 for the value.
    const std::string longValue = "late:ms=" + std::string(100000, '5');
    // Going by the rows, a value must be plain digits with an optional leading '-'. "+5", " 5" and
    // "5x" are refused as not numbers, while "-2" and "-1" get as far as the range checks. One
    // past the int range ("2147483648") is reported the same way as junk. Limits differ by kind:
    // late refuses ms=0 as "at least 1" but ms=60001 as "0 to 60000".
    const struct {
        std::string spec;
        std::string error;
    } cases[] = {
        {"", "fault '': unknown fault ''" + kKinds},
        {"meltdown", "fault 'meltdown': unknown fault 'meltdown'" + kKinds},
        {"No-Answer", "fault 'No-Answer': unknown fault 'No-Answer'" + kKinds},
        {"meltdown:ms=5", "fault 'meltdown:ms=5': unknown fault 'meltdown'" + kKinds},
        {"no-answer:", "fault 'no-answer:': nothing after ':'"},
        {"late:ms", "fault 'late:ms': 'ms' is not KEY=VALUE"},
        {"late:,ms=5", "fault 'late:,ms=5': '' is not KEY=VALUE"},
        {"late:ms=", "fault 'late:ms=': '' is not a number"},
        {"late:ms=soon", "fault 'late:ms=soon': 'soon' is not a number"},
        {"late:ms=5x", "fault 'late:ms=5x': '5x' is not a number"},
        {"late:ms=+5", "fault 'late:ms=+5': '+5' is not a number"},
        {"late:ms= 5", "fault 'late:ms= 5': ' 5' is not a number"},
        {"late:ms=5:6", "fault 'late:ms=5:6': '5:6' is not a number"},
        {"late:ms=2147483648", "fault 'late:ms=2147483648': '2147483648' is not a number"},
        {"late:colour=5", "fault 'late:colour=5': unknown key 'colour'"},
        {"late:MS=5", "fault 'late:MS=5': unknown key 'MS'"},
        {"late:=5", "fault 'late:=5': unknown key ''"},
        {"truncate:bytes=4", "fault 'truncate:bytes=4': truncate: bytes must be 1 to 3"},
        {"gap:bytes=0", "fault 'gap:bytes=0': gap: bytes must be 1 to 3"},
        {"gap:ms=0", "fault 'gap:ms=0': gap: ms must be at least 1"},
        {"late:ms=0", "fault 'late:ms=0': late: ms must be at least 1"},
        {"late:ms=60001", "fault 'late:ms=60001': late: ms must be 0 to 60000"},
        {"extra:ms=-2", "fault 'extra:ms=-2': extra: ms must be 0 to 60000"},
        {"extra:count=0", "fault 'extra:count=0': extra: count must be 1 to 100000"},
        {"extra:count=100001", "fault 'extra:count=100001': extra: count must be 1 to 100000"},
        {"stream:count=-1", "fault 'stream:count=-1': stream: count must be 0 (without end) to 100000"},
        {"no-answer:frame=-1", "fault 'no-answer:frame=-1': no-answer: frame must be 0 to 100000"},
        {"bad-checksum:frame=100001", "fault 'bad-checksum:frame=100001': bad-checksum: frame must be 0 to 100000"},
        {"drop:exchanges=-1", "fault 'drop:exchanges=-1': drop: exchanges must not be negative"},
        {"drop:skip=-1", "fault 'drop:skip=-1': drop: skip must not be negative"},
        // Texts from the user are shown whole up to 40 characters and cut
        // beyond, so that a huge one gives a short message.
        {std::string(40, 'x'),
         "fault '" + std::string(40, 'x') + "': unknown fault '" + std::string(40, 'x') + "'" + kKinds},
        {longKind, "fault '" + std::string(40, 'x') + "...' (41 bytes): unknown fault '" + std::string(40, 'x') +
                       "...' (41 bytes)" + kKinds},
        {longValue, "fault '" + longValue.substr(0, 40) + "...' (100008 bytes): '" + std::string(40, '5') +
                        "...' (100000 bytes) is not a number"},
    };
    for (const auto& c : cases) {
        // The trace is cut to 40 characters so the 100008-byte spec does not fill the failure
        // output.
        SCOPED_TRACE(c.spec.substr(0, 40));
        std::string error;
        const auto fault = ParseFault(c.spec, &error);
        // The text after << is only evaluated when the expectation fails, that is, when fault
        // holds a value, so *fault is never read on an empty result.
        EXPECT_FALSE(fault) << Describe(*fault);
        EXPECT_EQ(error, c.error);
    }
}

// With nullptr as the place for the reason, ParseFault must still refuse and accept exactly as it
// does with a string to write to.
TEST(FaultSpec, ARefusalNeedsNoPlaceForItsReason) {
    EXPECT_FALSE(ParseFault("meltdown", nullptr));
    EXPECT_FALSE(ParseFault("truncate:bytes=4", nullptr));
    EXPECT_TRUE(ParseFault("truncate:bytes=3", nullptr));
}

}  // namespace
