#include "OsPlatform.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ComPort.h"
#include "NetPortName.h"
#include "NetPorts.h"
#include "SerialPorts.h"
#include "StandardError.h"

namespace morvane {

namespace {

// "COMn", n from 1 to 999 without a leading zero, in any case.
bool IsComName(const std::string& name) {
    if (name.size() <= 3 || name.size() > 6) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i]) return false;
    }
    if (name[3] == '0') return false;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

// The ports the serial drivers have registered: the names Device Manager
// shows. Nothing when the key is not there.
std::vector<std::string> RegisteredPorts() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        char value[256];
        DWORD valueSize = sizeof value;
        BYTE data[256];
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        const LONG r = ::RegEnumValueA(key, i, value, &valueSize, nullptr, &type, data, &dataSize);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS || type != REG_SZ) continue;
        data[dataSize] = 0;
        names.emplace_back(reinterpret_cast<const char*>(data));
    }
    ::RegCloseKey(key);
    return names;
}

// Every DOS device name, of which the COM ports are the ones we want.
std::vector<std::string> DosDevices() {
    std::vector<std::string> names;
    std::vector<char> buffer(16 * 1024);
    DWORD length = 0;
    while ((length = ::QueryDosDeviceA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()))) == 0 &&
           ::GetLastError() == ERROR_INSUFFICIENT_BUFFER && buffer.size() < 4 * 1024 * 1024)
        buffer.resize(buffer.size() * 2);
    for (DWORD at = 0; at < length && buffer[at] != '\0';) {
        const std::string name(buffer.data() + at);
        names.push_back(name);
        at += static_cast<DWORD>(name.size()) + 1;
    }
    return names;
}

}  // namespace

// Standard error as the handle the process was given: the bytes go out
// unchanged, where the C runtime's text mode would turn the report's LF CR
// into CR LF CR.
void WriteStandardError(std::string_view text) {
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;  // a program without a console
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!::WriteFile(err, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0)
            return;
        done += n;
    }
}

// CreateFile reaches COM1 to COM9 by their bare names but COM10 and above
// only through the device namespace; that form works for every port.
std::string PortPath(const std::string& name) { return IsComName(name) ? "\\\\.\\" + name : name; }

// Never destroyed: a card kept in a global or a function's static is
// destroyed after main returns, in an order nobody controls, and it still
// needs the platform to give its port back.
Platform& NativePlatform() {
    static auto* instance = [] {
        // A port still open when the process ends gets its settings back;
        // the handles stay valid for a card destroyed after this.
        std::atexit(RestoreOpenPorts);
        return new OsPlatform;
    }();
    return *instance;
}

std::unique_ptr<PortBackend> OsPlatform::OpenPort(const std::string& name) {
    // A drive letter is no kind of port: "Z://dev/pts/3" is a path.
    const bool drivePath = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
    const ParsedPortName parsed = drivePath ? ParsedPortName{} : ParsePortName(name);
    switch (parsed.kind) {
    case ParsedPortName::Kind::Network: return OpenNetPort(parsed.endpoint);
    // What CreateFile itself says of such a name.
    case ParsedPortName::Kind::Malformed: SetLastError(ERROR_INVALID_NAME); return nullptr;
    case ParsedPortName::Kind::Local: break;
    }
    return OpenComPort(PortPath(name));
}

DWORD OsPlatform::InvalidHandleCode() const { return ERROR_INVALID_HANDLE; }

DWORD OsPlatform::FormatMessageA(DWORD code, unsigned maxWidth, char** text) {
    *text = nullptr;
    char* block = nullptr;
    const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                        (maxWidth & FORMAT_MESSAGE_MAX_WIDTH_MASK);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is where the
    // system stores the address of the block it allocated with LocalAlloc.
    const DWORD length = ::FormatMessageA(flags, nullptr, code, 0, reinterpret_cast<LPSTR>(&block), 0, nullptr);
    if (length == 0 || block == nullptr) {
        if (block != nullptr) ::LocalFree(block);
        return 0;
    }
    *text = block;
    return length;
}

void* OsPlatform::LocalAlloc(std::size_t bytes) { return ::LocalAlloc(LPTR, bytes ? bytes : 1); }

void OsPlatform::LocalFree(void* block) {
    if (block != nullptr) ::LocalFree(block);
}

void OsPlatform::OutputDebugStringA(const char* text) {
    // Without a debugger attached the system looks for a debug-output
    // listener and leaves "file not found" behind when there is none; the
    // next report of the same failure must still show the code the failure
    // left.
    const DWORD saved = ::GetLastError();
    ::OutputDebugStringA(text);
    WriteStandardError(text);
    ::SetLastError(saved);
}

std::vector<SerialPort> ListSerialPorts() {
    std::vector<std::string> names = RegisteredPorts();
    if (names.empty()) names = DosDevices();
    names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return !IsComName(n); }),
                names.end());
    for (auto& n : names)
        for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::atoi(a.c_str() + 3) < std::atoi(b.c_str() + 3);
    });
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::vector<SerialPort> ports;
    for (auto& n : names) ports.push_back({std::move(n), {}});
    return ports;
}

std::vector<SerialPort> ListSerialPortsIn(const std::string&, const std::string&) { return {}; }

// Windows has no lock files: a port is held by opening it alone.
std::optional<PortLockOwner> FindPortLockOwner(const std::string&) { return std::nullopt; }

}  // namespace morvane
