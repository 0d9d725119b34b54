// The answer check over any frame sent and any frame received, judged by the
// oracle: accepted or refused, the exact report, the highest card address
// after, and not one other byte of the driver changed.
//
// Input: sent frame (4 bytes), received command, address and data (3 bytes),
// the received checksum's difference from the right one (1 byte: 0 gives a
// well-formed frame, so that a change to one byte does not end at the
// checksum), the highest card address before (1 byte), the thread's last
// error code (4 bytes, little endian), and a last byte that, when it is 1 to
// 9, names one of the first nine bytes to run through all its 256 values
// with the others as they stand; missing bytes are 0. The sweep finds a
// fault that hangs on one exact value of one byte, which a random mutation
// is slow to hit.
#include <cstddef>
#include <cstdint>

#include "AnswerOracle.h"
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CheckOracleOnKnownAnswers();
    return 0;
}

namespace {

constexpr std::size_t kInput = 13;

void CheckOne(const std::uint8_t (&in)[kInput]) {
    const RelayFrame sent{in[0], in[1], in[2], in[3]};
    const RelayFrame received{in[4], in[5], in[6], static_cast<BYTE>(in[4] ^ in[5] ^ in[6] ^ in[7])};
    const BYTE highestBefore = in[8];
    const DWORD code = static_cast<DWORD>(in[9]) | static_cast<DWORD>(in[10]) << 8 | static_cast<DWORD>(in[11]) << 16 |
                       static_cast<DWORD>(in[12]) << 24;
    const auto what = [&] {
        return "sent " + Describe(sent) + ", received " + Describe(received) + ", highest " +
               std::to_string(highestBefore) + ": ";
    };

    RecordingPlatform platform;
    platform.fakePorts = true;
    morvane::ScopedPlatform installed(platform);
    {
        CRelayCard card;
        CRelayCardProbe::WriteFrame(card) = sent;
        CRelayCardProbe::ReadFrame(card) = received;
        CRelayCardProbe::MaxAddress(card) = highestBefore;
        // As the read loop leaves it: the frame is logged before it is checked.
        card.AppendReadFrame(received.Command, received.Address, received.Data, received.Checksum);
        const std::vector<RelayFrame> logBefore = CheckedLogOf(card);
        const auto maxAt = reinterpret_cast<const unsigned char*>(&CRelayCardProbe::MaxAddress(card)) -
                           reinterpret_cast<const unsigned char*>(&card);
        std::vector<unsigned char> before = BytesOf(&card, sizeof card);
        morvane::SetLastError(code);

        const AnswerVerdict verdict = JudgeAnswer(sent, received);
        const BOOL result = card.CheckResponse();

        FUZZ_CHECK(result == (verdict.accepted ? 1 : 0), what() + "result " + std::to_string(result));
        std::vector<ExpectedReport> reports;
        if (!verdict.accepted) reports.push_back({verdict.refusal, code});
        CheckReports(platform.events, reports);

        const BYTE highestAfter = CRelayCardProbe::MaxAddress(card);
        const BYTE highestExpected = verdict.setsHighest ? verdict.highest : highestBefore;
        FUZZ_CHECK(highestAfter == highestExpected, what() + "highest after " + std::to_string(highestAfter) +
                                                        ", expected " + std::to_string(highestExpected));
        std::vector<unsigned char> after = BytesOf(&card, sizeof card);
        after[maxAt] = before[maxAt];
        FUZZ_CHECK(after == before, what() + "the answer check changed more than the highest card address");
        const std::vector<RelayFrame> logAfter = CheckedLogOf(card);
        FUZZ_CHECK(logAfter.size() == logBefore.size(), what() + "the frame log changed length");
        for (std::size_t i = 0; i < logAfter.size(); ++i)
            FUZZ_CHECK((logAfter[i] == logBefore[i]), what() + "the frame log changed");
        FUZZ_CHECK(platform.serialCalls.empty(),
                   what() + "the answer check touched the port: " + platform.serialCalls[0]);
        FUZZ_CHECK(platform.outstandingBlocks == 0, what() + "a report block was not given back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t in[kInput] = {};
    for (std::size_t i = 0; i < size && i < kInput; ++i) in[i] = data[i];
    const std::size_t sweep = size > kInput ? data[kInput] : 0;
    if (sweep < 1 || sweep > 9) {
        CheckOne(in);
        return 0;
    }
    for (int value = 0; value < 256; ++value) {
        in[sweep - 1] = static_cast<std::uint8_t>(value);
        CheckOne(in);
    }
    return 0;
}
