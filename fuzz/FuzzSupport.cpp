#include "FuzzSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void Finding(const char* file, int line, const char* condition, const std::string& detail) {
    std::fprintf(stderr, "\n==== FINDING at %s:%d: %s\n     %s\n", file, line, condition, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

HANDLE FuzzPlatform::CreateFileA(const char*) {
    serialCalls.push_back("CreateFileA");
    morvane::SetLastError(ENOENT);
    return INVALID_HANDLE_VALUE;
}
BOOL FuzzPlatform::GetCommState(HANDLE, DCB*) {
    serialCalls.push_back("GetCommState");
    return 1;
}
BOOL FuzzPlatform::SetCommState(HANDLE, const DCB*) {
    serialCalls.push_back("SetCommState");
    return 1;
}
BOOL FuzzPlatform::GetCommTimeouts(HANDLE, COMMTIMEOUTS*) {
    serialCalls.push_back("GetCommTimeouts");
    return 1;
}
BOOL FuzzPlatform::SetCommTimeouts(HANDLE, const COMMTIMEOUTS*) {
    serialCalls.push_back("SetCommTimeouts");
    return 1;
}
BOOL FuzzPlatform::SetCommMask(HANDLE, DWORD) {
    serialCalls.push_back("SetCommMask");
    return 1;
}
BOOL FuzzPlatform::ReadFile(HANDLE, void*, DWORD, DWORD* read) {
    serialCalls.push_back("ReadFile");
    *read = 0;
    return 1;
}
BOOL FuzzPlatform::WriteFile(HANDLE, const void*, DWORD count, DWORD* written) {
    serialCalls.push_back("WriteFile");
    *written = count;
    return 1;
}
BOOL FuzzPlatform::CloseHandle(HANDLE) {
    serialCalls.push_back("CloseHandle");
    return 1;
}

void* FuzzPlatform::LocalAlloc(std::size_t bytes) {
    if (allocationsGranted == 0) return nullptr;
    if (allocationsGranted > 0) --allocationsGranted;
    void* block = std::calloc(bytes ? bytes : 1, 1);
    if (block != nullptr) ++outstandingBlocks;
    return block;
}

void FuzzPlatform::LocalFree(void* block) {
    if (block == nullptr) return;
    --outstandingBlocks;
    std::free(block);
}

void FuzzPlatform::OutputDebugStringA(const char* text) { events.push_back({"debug", text, ""}); }

int FuzzPlatform::MessageBoxA(const char* text, const char* caption) {
    events.push_back({"box", text, caption});
    return 1;
}

namespace {

std::string Printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace

bool ParseReport(const std::string& text, const std::string& location, ParsedReport& out, std::string& why) {
    static const std::string kHead = "ERROR: ";
    if (text.compare(0, kHead.size(), kHead) != 0) {
        why = "does not begin with \"ERROR: \"";
        return false;
    }
    std::size_t pos = kHead.size();
    bool negative = false;
    if (pos < text.size() && text[pos] == '-') {
        negative = true;
        ++pos;
    }
    const std::size_t digitsFrom = pos;
    long long value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - digitsFrom < 12) {
        value = value * 10 + (text[pos] - '0');
        ++pos;
    }
    if (pos == digitsFrom || (pos - digitsFrom > 1 && text[digitsFrom] == '0')) {
        why = "no plain decimal code";
        return false;
    }
    out.code = negative ? -value : value;
    if (text.compare(pos, 2, ": ") != 0) {
        why = "no \": \" after the code";
        return false;
    }
    pos += 2;
    if (text.compare(pos, location.size(), location) != 0) {
        why = "the location is not \"" + Printable(location) + "\"";
        return false;
    }
    pos += location.size();
    if (text.compare(pos, 3, ".\n\r") != 0) {
        why = "no full stop, line feed, carriage return after the location";
        return false;
    }
    pos += 3;
    if (text.size() < pos + 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) {
        why = "does not end with carriage return, line feed";
        return false;
    }
    out.location = location;
    out.systemText = text.substr(pos, text.size() - 2 - pos);
    return true;
}

void CheckReports(const std::vector<FuzzPlatform::Event>& events, const std::vector<ExpectedReport>& expected,
                  bool systemDescriptions) {
    const auto seen = [&] {
        std::string s;
        for (const auto& e : events) s += "[" + e.kind + " " + Printable(e.caption) + ": " + Printable(e.text) + "] ";
        return s;
    };
    FUZZ_CHECK(events.size() == 2 * expected.size(),
               std::to_string(expected.size()) + " report(s) expected, events: " + seen());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& debug = events[2 * i];
        const auto& box = events[2 * i + 1];
        FUZZ_CHECK(debug.kind == "debug" && box.kind == "box", "the debug output must precede the box: " + seen());
        FUZZ_CHECK(box.caption == "MyErrorMessage", "box caption: " + seen());
        FUZZ_CHECK(debug.text == box.text, "debug output and box differ: " + seen());
        ParsedReport report;
        std::string why;
        FUZZ_CHECK(ParseReport(box.text, expected[i].location, report, why), why + ": " + seen());
        FUZZ_CHECK(report.code == static_cast<std::int32_t>(expected[i].code),
                   "code " + std::to_string(report.code) + ", expected " +
                       std::to_string(static_cast<std::int32_t>(expected[i].code)) + ": " + seen());
        std::size_t from = 0;
        while (systemDescriptions) {
            const std::size_t end = report.systemText.find("\r\n", from);
            const std::size_t length = (end == std::string::npos ? report.systemText.size() : end) - from;
            FUZZ_CHECK(length <= 80, "a line of the system text is longer than 80 characters: " + seen());
            if (end == std::string::npos) break;
            from = end + 2;
        }
    }
}

std::vector<unsigned char> BytesOf(const void* object, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(object);
    return std::vector<unsigned char>(p, p + size);
}

std::string Describe(const RelayFrame& f) {
    return std::to_string(f.Command) + "," + std::to_string(f.Address) + "," + std::to_string(f.Data) + "," +
           std::to_string(f.Checksum);
}

std::vector<RelayFrame> LogOf(CRelayCard& card) {
    std::vector<RelayFrame> out;
    // A chain that loops is a finding too, not a hang.
    for (FrameNode* n = card.GetFrameLog(); n != nullptr; n = n->pNext) {
        out.push_back(n->Frame);
        FUZZ_CHECK(out.size() <= CRelayCard::MaxFramesPerExchange + 1,
                   "the frame log is longer than an exchange allows");
    }
    return out;
}
