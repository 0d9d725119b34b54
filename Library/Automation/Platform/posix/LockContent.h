// What the bytes of a UUCP lock file say about its owner. Kept apart from
// the files themselves so that any content, however hostile, can be tried
// on it alone. Signal-safe: no allocation, no library call.
#pragma once

#include <climits>
#include <cstddef>
#include <cstring>

namespace morvane {

// More than any writer of the convention puts in a lock file; a longer file
// is no lock, whatever it begins with.
constexpr std::size_t kMaxLockContent = 64;

// The process id a lock file's content names: the convention's ten
// characters and a newline (any blanks around up to ten digits are read),
// or the four bytes of a binary int that old programs wrote. 0 when it
// names no process: empty, anything else, zero, negative, too large for a
// process id, or longer than kMaxLockContent.
inline long LockContentPid(const char* bytes, std::size_t size) noexcept {
    if (size == 0 || size > kMaxLockContent) return 0;
    bool text = true;
    for (std::size_t i = 0; i < size && text; ++i)
        text = bytes[i] == ' ' || bytes[i] == '\n' || (bytes[i] >= '0' && bytes[i] <= '9');
    if (!text) {
        if (size != sizeof(int)) return 0;
        int binary;
        std::memcpy(&binary, bytes, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    std::size_t i = 0;
    while (i < size && bytes[i] == ' ') ++i;
    long long pid = 0;
    int digits = 0;
    while (i < size && bytes[i] >= '0' && bytes[i] <= '9') {
        if (++digits > 10) return 0;
        pid = pid * 10 + (bytes[i++] - '0');
    }
    while (i < size && (bytes[i] == ' ' || bytes[i] == '\n')) ++i;
    if (digits == 0 || i != size || pid > INT_MAX) return 0;
    return static_cast<long>(pid);
}

}  // namespace morvane
