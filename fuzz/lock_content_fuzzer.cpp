// The lock-content reader over any bytes a lock file can hold: whatever it
// answers is no process or a process id, and a process id it reads, written
// back as the convention writes it, reads the same. (A lock file is written
// by any local user: /var/lock is open to all.)
#include <cinttypes>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "LockContent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const long pid = morvane::LockContentPid(bytes, size);
    FUZZ_CHECK(pid >= 0 && pid <= INT_MAX, "read " + std::to_string(pid));
    if (pid == 0) return 0;
    FUZZ_CHECK(size <= morvane::kMaxLockContent, "a process read from " + std::to_string(size) + " bytes");

    char convention[32];
    const int length = std::snprintf(convention, sizeof convention, "%10ld\n", pid);
    FUZZ_CHECK(morvane::LockContentPid(convention, static_cast<std::size_t>(length)) == pid,
               "pid " + std::to_string(pid) + " written back reads otherwise");
    // A binary lock is the one form that is not text, and reads as its int.
    bool text = true;
    for (std::size_t i = 0; i < size; ++i) text = text && bytes[i] != '\0' && std::strchr(" \n0123456789", bytes[i]);
    if (!text) {
        int binary = 0;
        FUZZ_CHECK(size == sizeof binary, "a process read from " + std::to_string(size) + " bytes of no text");
        std::memcpy(&binary, bytes, sizeof binary);
        FUZZ_CHECK(binary == pid, "binary " + std::to_string(binary) + " read as " + std::to_string(pid));
    }
    return 0;
}
