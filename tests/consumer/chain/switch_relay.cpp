// A program of another project on morvane::Chain: switches one relay and
// says so when another program has the port. Built as C++17 and as C++20.
// Usage: switch_relay PORT CARD RELAY   (exit 3: the port is busy)
#include <morvane/Chain.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    auto chain = morvane::Chain::Open(argv[1]);
    if (!chain && chain.error().kind == morvane::ErrorKind::PortBusy) {
        std::fprintf(stderr, "busy, held by %ld\n", chain.error().holderPid.value_or(0));
        return 3;
    }
    if (!chain) return std::fprintf(stderr, "%s\n", chain.error().Message().c_str()), 1;
    const int card = std::atoi(argv[2]), relay = std::atoi(argv[3]);
    if (auto on = chain->On(card, relay); !on) return std::fprintf(stderr, "%s\n", on.error().Message().c_str()), 1;
    auto relays = chain->Status(card);
    if (!relays) return std::fprintf(stderr, "%s\n", relays.error().Message().c_str()), 1;
    std::printf("card %d relays 0x%02X\n", card, *relays);
    return (*relays >> (relay - 1)) & 1 ? 0 : 1;
}
