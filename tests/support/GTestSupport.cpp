/*
 * Gives GoogleTest a printer for RelayFrame, and a RawHost whose open, configure and write
 * failures are reported as test failures.
 */
#include "GTestSupport.h"

void PrintTo(const RelayFrame& f, std::ostream* os) { *os << Describe(f); }

RawHost::RawHost(const std::string& path, bool configure) : LineEnd(LineEnd::Open(path)) {
    if (!IsOpen())
        ADD_FAILURE() << "cannot open " << path;
    else if (configure)
        Configure();
}

void RawHost::Configure(const std::function<void(termios&)>& tweak) {
    termios t{};
    ASSERT_TRUE(GetSettings(t));
    MakeRawAt19200(t);
    // Eight data bits, no parity and one stop bit; CREAD turns on the receiver and CLOCAL ignores
    // the modem control lines.
    t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB | CSTOPB)) | CS8 | CREAD | CLOCAL;
    if (tweak) tweak(t);
    ASSERT_TRUE(SetSettings(t));
}

void RawHost::Write(const Bytes& bytes) {
    ASSERT_TRUE(LineEnd::Write(bytes)) << "the line did not take " << Hex(bytes);
}
