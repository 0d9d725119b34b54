// A program that keeps its card where long-running programs keep theirs: in
// a global, or in a static inside a function. Such a card is destroyed after
// main returns, and the process must still end cleanly and give the port back.
//   exit_probe global|static PORT
// Exits 0 after the card's destructor ran whether or not the port opened;
// 3 for a usage error.
#include <cstring>

#include "RelayCard.h"

namespace {

CRelayCard g_card;

CRelayCard& CardInAFunction() {
    static CRelayCard card;
    return card;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 3;
    CRelayCard* card = nullptr;
    if (std::strcmp(argv[1], "global") == 0)
        card = &g_card;
    else if (std::strcmp(argv[1], "static") == 0)
        card = &CardInAFunction();
    else
        return 3;
    // The result does not matter: a card whose open failed is destroyed at
    // exit too, and that must not crash either.
    card->Init(argv[2]);
    return 0;
}
