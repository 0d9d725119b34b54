// A program of another project that uses the installed driver: it includes
// the headers as <morvane/...>, links the library it was given, and switches
// relays on the chain at the port named on its command line.
//
// Usage: switch_relays PORT CARDS
// Prints what it read back; exits 1 when the chain did not answer as a chain
// of CARDS cards must, or when the driver reported anything.
#include <morvane/Platform.h>
#include <morvane/RelayCard.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: switch_relays PORT CARDS\n");
        return 2;
    }
    const int cards = std::atoi(argv[2]);

    // Reports reach the program through its hook: one is a failure here.
    std::string reports;
    morvane::SetMessageBoxHook([&reports](const char* text, const char* caption) {
        reports += std::string(caption) + ": " + text;
        return 1;
    });

    int failures = 0;
    auto expect = [&failures](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "switch_relays: %s\n", what);
            ++failures;
        }
    };

    CRelayCard card;
    card.SetExchangeEnd(CRelayCard::ExchangeEnd::AnswersIn);
    expect(card.Init(argv[1]) == 1, "Init failed");
    expect(card.GetMaxAddress() == cards, "SETUP did not find the cards given");
    const BYTE last = static_cast<BYTE>(cards);
    expect(card.SetRelays(last, 0x81) == 1, "SetRelays failed");
    expect(card.RelayOn(last, 3) == 1, "RelayOn failed");
    const BYTE status = card.GetStatusByte(last);
    expect(status == 0x85, "the status byte is not the relays set");
    const RelayFrame sent = MakeRelayFrame(GET_PORT, last, 0);
    expect(card.GetFrameLog() != nullptr && card.GetFrameLog()->Frame == sent,
           "the log does not begin with the frame sent");
    expect(card.Release() == 1, "Release failed");
    expect(reports.empty(), "the driver reported a failure");

    std::printf("cards %d, card %d relays 0x%02X\n", card.GetMaxAddress(), last, status);
    if (!reports.empty()) std::fprintf(stderr, "%s\n", reports.c_str());
    return failures == 0 ? 0 : 1;
}
