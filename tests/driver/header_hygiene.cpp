// Built with -Werror: a caller that includes only the driver's header must
// compile cleanly and see none of the platform's own macros, which would
// otherwise clash with the caller's names (ECHO, B0, CS8 ... are common
// words in code that has nothing to do with terminals).
#include "RelayCard.h"

#if defined(ECHO) || defined(ICANON) || defined(B19200) || defined(CS8) || defined(TCSANOW) || defined(VMIN)
#error "termios leaks through RelayCard.h"
#endif
#if defined(POLLIN) || defined(O_RDWR) || defined(AF_INET) || defined(SOCK_STREAM) || defined(IPPROTO_TCP)
#error "a system header leaks through RelayCard.h"
#endif

// Uses the header, so that an incomplete type or a missing declaration fails
// here too, not only in the driver's own files.
int HeaderHygieneCheck() {
    CRelayCard card;
    RelayFrame f = MakeRelayFrame(SET_SINGLE, 1, 0x80);
    return card.GetMaxAddress() + f.Checksum + (f == card.GetWriteFrame() ? 1 : 0);
}
