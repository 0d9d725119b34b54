// Standard error for the driver's own output and for the programs built on
// it: every byte, as given, in one place per operating system.
#pragma once

#include <string_view>

namespace morvane {

// Writes all of `text` unbuffered and unchanged (no line ends translated),
// going on after an interrupted write. A process without standard error
// loses the text silently: there is nowhere left to report that.
void WriteStandardError(std::string_view text);

}  // namespace morvane
