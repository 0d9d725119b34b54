// The kit's GoogleTest part: frames printed in failure messages, and a host
// on a line whose failures fail the test. The fuzz targets and benchmarks
// leave it out.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <termios.h>

#include "Frames.h"
#include "PtyLine.h"

void PrintTo(const RelayFrame& f, std::ostream* os);

// A host on a line that speaks raw bytes: the far end of the simulated
// chain's line, opened by path.
class RawHost : public LineEnd {
public:
    // Opens the line as the driver does; `configure` sets raw 19200 8N1.
    explicit RawHost(const std::string& path, bool configure = true);

    // Raw 19200 8N1, then `tweak` on top of it.
    void Configure(const std::function<void(termios&)>& tweak = {});
    void Write(const Bytes& bytes);
};
