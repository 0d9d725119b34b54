// Under wine a test program writes into ctest's pipe, which the C runtime
// buffers whole: a program that ctest stops at its timeout then shows
// nothing of how far it came. Unbuffered, the report names the test it hung
// in and what it had printed.
#include <cstdio>

namespace {

const bool kUnbuffered = [] {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return true;
}();

}  // namespace
