// The exchange over any byte stream: the serial layer is replaced by one
// that plays the input as a script of reads (bytes, a quiet line, a failed
// read), and the driver sends the same frame again and again until the
// script is spent. Each exchange is judged against a model of the read loop
// that takes its verdicts from the oracle.
//
// Input: a header of the frame sent (command, address, data), the highest
// card address before and the thread's last error code, then reads, each a
// control byte c and its payload:
//   c % 8 == 0        a quiet line: the read brings 0 bytes
//   c % 8 == 1        the read fails with the error code in the next byte
//   c % 8 == 2, 3, 4  the read brings 1, 2 or 3 bytes (a gap in a frame)
//   c % 8 == 5        the read brings the next 4 bytes as they stand
//   c % 8 == 6        a frame of the next 3 bytes and their checksum
//   c % 8 == 7        the last 4-byte frame again, (c / 8 + 1) * 8 times,
//                     and for c == 255 more times than an exchange takes:
//                     a babbling or stuck line
// A payload cut short by the end of the input is a short read. When the
// script is spent the line is quiet.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "AnswerOracle.h"
#include "FuzzSupport.h"

namespace {

// More reads than two full exchanges can take.
constexpr std::size_t kMaxReads = 2 * CRelayCard::MaxFramesPerExchange + 64;
// Exchanges per input; the script decides how many really happen.
constexpr int kMaxExchanges = 8;

struct Read {
    bool fails = false;
    BYTE error = 0;
    std::size_t count = 0;  // bytes brought, 0 to 4
    BYTE bytes[4] = {};
};

std::vector<Read> ParseScript(const std::uint8_t* data, std::size_t size) {
    std::vector<Read> reads;
    Read lastFrame;
    lastFrame.count = 4;
    std::size_t pos = 0;
    auto take = [&](Read& r, std::size_t n) {
        while (r.count < n && pos < size) r.bytes[r.count++] = data[pos++];
    };
    while (pos < size && reads.size() < kMaxReads) {
        const std::uint8_t c = data[pos++];
        Read r;
        switch (c % 8) {
        case 0: break;
        case 1:
            r.fails = true;
            if (pos < size) r.error = data[pos++];
            break;
        case 2:
        case 3:
        case 4: take(r, c % 8 - 1); break;
        case 5: take(r, 4); break;
        case 6:
            take(r, 3);
            if (r.count == 3) r.bytes[r.count++] = r.bytes[0] ^ r.bytes[1] ^ r.bytes[2];
            break;
        case 7: {
            const std::size_t wanted = c == 255 ? CRelayCard::MaxFramesPerExchange + 8 : (c / 8 + 1) * 8;
            const std::size_t times = std::min<std::size_t>(wanted, kMaxReads - reads.size());
            reads.insert(reads.end(), times, lastFrame);
            continue;
        }
        }
        if (!r.fails && r.count == 4) lastFrame = r;
        reads.push_back(r);
    }
    return reads;
}

class ScriptPlatform : public RecordingPlatform {
public:
    ScriptPlatform() { fakePorts = true; }
    const std::vector<Read>* script = nullptr;
    std::size_t next = 0;  // reads served so far
    const void* receiveBuffer = nullptr;
    RelayFrame expectedWrite;
    int writes = 0;

    BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written) override {
        ++writes;
        FUZZ_CHECK(count == 4, "wrote " + std::to_string(count) + " bytes");
        const auto* b = static_cast<const BYTE*>(buffer);
        FUZZ_CHECK((RelayFrame{b[0], b[1], b[2], b[3]} == expectedWrite), "wrote another frame");
        return RecordingPlatform::WriteFile(h, buffer, count, written);
    }

    BOOL ReadFile(HANDLE, void* buffer, DWORD count, DWORD* read) override {
        serialCalls.push_back("ReadFile");
        FUZZ_CHECK(count == 4, "asked for " + std::to_string(count) + " bytes");
        FUZZ_CHECK(buffer == receiveBuffer, "read into another buffer than the receive frame");
        Read r;  // quiet once the script is spent
        if (next < script->size()) r = (*script)[next];
        ++next;
        FUZZ_CHECK(next <= script->size() + kMaxExchanges, "read on after the line fell quiet");
        if (r.fails) {
            *read = 0;
            morvane::SetLastError(r.error);
            return 0;
        }
        std::copy(r.bytes, r.bytes + r.count, static_cast<BYTE*>(buffer));
        *read = static_cast<DWORD>(r.count);
        return 1;
    }
};

// What one exchange must leave behind.
struct Outcome {
    BOOL result = 1;
    std::size_t reads = 0;
    std::vector<RelayFrame> received;  // the log behind its head
    bool refused = false;
    std::vector<ExpectedReport> reports;
};

// The read loop as the driver promises it: frames are read until a read
// brings nothing; a failed or short read ends the exchange as a failure; a
// refused frame is logged and ends it; so does one accepted frame too many.
Outcome Model(const RelayFrame& sent, const std::vector<Read>& script, std::size_t& next, RelayFrame& receive,
              BYTE& highest, DWORD& lastError) {
    Outcome o;
    int accepted = 0;
    for (;;) {
        Read r;
        if (next < script.size()) r = script[next];
        ++next;
        ++o.reads;
        if (r.fails) {
            lastError = r.error;
            o.result = 0;
            o.reports.push_back({"CRelayCard::ReadResponse : ReadFile", lastError});
            return o;
        }
        if (r.count == 0) return o;
        BYTE* bytes[4] = {&receive.Command, &receive.Address, &receive.Data, &receive.Checksum};
        for (std::size_t i = 0; i < r.count; ++i) *bytes[i] = r.bytes[i];
        if (r.count < 4) {
            o.result = 0;
            o.reports.push_back({"CRelayCard::ReadResponse : ReadFile : read more or less as 4 bytes", lastError});
            return o;
        }
        o.received.push_back(receive);
        const AnswerVerdict v = JudgeAnswer(sent, receive);
        if (!v.accepted) {
            o.result = 0;
            o.refused = true;
            o.reports.push_back({v.refusal, lastError});
            return o;
        }
        if (v.setsHighest) highest = v.highest;
        if (++accepted == CRelayCard::MaxFramesPerExchange) {
            o.result = 0;
            o.reports.push_back({"CRelayCard::ReadResponse : too many frames", lastError});
            return o;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CheckOracleOnKnownAnswers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t head[5] = {};
    const std::size_t headSize = std::min(size, sizeof head);
    std::copy(data, data + headSize, head);
    const RelayFrame sent{head[0], head[1], head[2], static_cast<BYTE>(head[0] ^ head[1] ^ head[2])};
    DWORD lastError = head[4];
    const std::vector<Read> script = ParseScript(data + headSize, size - headSize);

    ScriptPlatform platform;
    platform.script = &script;
    platform.expectedWrite = sent;
    morvane::ScopedPlatform installed(platform);
    {
        CRelayCard card;
        platform.receiveBuffer = &card.GetReadFrame();
        CRelayCardProbe::WriteFrame(card) = sent;
        CRelayCardProbe::MaxAddress(card) = head[3];
        BYTE highest = head[3];
        RelayFrame receive = card.GetReadFrame();
        std::size_t modelNext = 0;
        morvane::SetLastError(lastError);

        for (int exchange = 0; exchange < kMaxExchanges; ++exchange) {
            platform.events.clear();
            const std::size_t readsBefore = platform.next;
            const int writesBefore = platform.writes;
            const Outcome expected = Model(sent, script, modelNext, receive, highest, lastError);
            const BOOL result = card.WriteCommand();
            const auto what = [&] {
                return "exchange " + std::to_string(exchange) + " of sent " + Describe(sent) + ": ";
            };

            FUZZ_CHECK(platform.writes == writesBefore + 1, what() + "the frame was not written once");
            FUZZ_CHECK(result == expected.result, what() + "result " + std::to_string(result));
            FUZZ_CHECK(platform.next - readsBefore == expected.reads,
                       what() + std::to_string(platform.next - readsBefore) + " reads, expected " +
                           std::to_string(expected.reads));
            CheckReports(platform.events, expected.reports);

            const std::vector<RelayFrame> log = CheckedLogOf(card);
            FUZZ_CHECK(!log.empty() && (log[0] == sent), what() + "the head is not the frame sent");
            FUZZ_CHECK(log.size() == expected.received.size() + 1, what() + "log of " + std::to_string(log.size() - 1) +
                                                                       " frames, expected " +
                                                                       std::to_string(expected.received.size()));
            for (std::size_t i = 0; i < expected.received.size(); ++i)
                FUZZ_CHECK((log[i + 1] == expected.received[i]), what() + "frame " + std::to_string(i) + " logged as " +
                                                                     Describe(log[i + 1]) + ", received " +
                                                                     Describe(expected.received[i]));
            FUZZ_CHECK(card.LastFrameRefused() == expected.refused, what() + "refusal flag");
            FUZZ_CHECK((card.GetReadFrame() == receive),
                       what() + "receive frame " + Describe(card.GetReadFrame()) + ", expected " + Describe(receive));
            FUZZ_CHECK((card.GetWriteFrame() == sent), what() + "the write frame changed");
            FUZZ_CHECK(card.GetMaxAddress() == highest, what() + "highest card address " +
                                                            std::to_string(card.GetMaxAddress()) + ", expected " +
                                                            std::to_string(highest));
            FUZZ_CHECK(platform.outstandingBlocks == 0, what() + "a report block was not given back");

            if (platform.next >= script.size()) break;
        }
    }
    return 0;
}
