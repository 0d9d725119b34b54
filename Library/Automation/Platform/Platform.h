// Platform services: the one seam between the driver and the operating
// system. Every call the driver makes on the port, on the error text, on
// memory for a report and on the operator's screen goes through the
// installed Platform, so a test can make any single call refuse without the
// driver knowing.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "CommTypes.h"

namespace morvane {

// The calling thread's last system error code, as every failing call below
// leaves it (errno values on POSIX, the system's codes on Windows).
DWORD GetLastError();
void SetLastError(DWORD code);

// The device a port name stands for on this system: on POSIX "COMn" is
// /dev/ttyS(n-1), case-insensitive, and any other name is taken as a path.
std::string PortPath(const std::string& name);

// A port held by another program by the UUCP lock convention (ser2net,
// minicom and the lockdev tools mark the ports they hold with a lock file):
// the live process a lock file of the port, or of the device it leads to,
// names, and that file. None where no live process holds one, and on a
// system without the convention.
struct PortLockOwner {
    long pid = 0;
    std::string lockFile;
};
std::optional<PortLockOwner> FindPortLockOwner(const std::string& portName);

class Platform {
public:
    virtual ~Platform() = default;

    // Serial layer. Results as Win32 gives them: a nonzero BOOL on success; on
    // failure 0 with the last error set.
    virtual HANDLE CreateFileA(const char* portName) = 0;
    virtual BOOL GetCommState(HANDLE h, DCB* dcb) = 0;
    virtual BOOL SetCommState(HANDLE h, const DCB* dcb) = 0;
    virtual BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) = 0;
    virtual BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* timeouts) = 0;
    virtual BOOL SetCommMask(HANDLE h, DWORD mask) = 0;
    virtual BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read) = 0;
    virtual BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written) = 0;
    // Throws away what the port has received and not yet been read
    // (PURGE_RXCLEAR) and what was written but has not yet gone out
    // (PURGE_TXCLEAR).
    virtual BOOL PurgeComm(HANDLE h, DWORD flags) = 0;
    virtual BOOL CloseHandle(HANDLE h) = 0;

    // Reporting services.
    // The system's description of `code`, broken into lines of at most
    // `maxWidth` characters, in a block from LocalAlloc that the caller frees
    // with LocalFree. Returns its length, or 0 (and *text null) when the
    // system has no description.
    virtual DWORD FormatMessageA(DWORD code, unsigned maxWidth, char** text) = 0;
    // A zero-filled block, or null when memory is exhausted.
    virtual void* LocalAlloc(std::size_t bytes) = 0;
    virtual void LocalFree(void* block) = 0;
    virtual void OutputDebugStringA(const char* text) = 0;
    // Returns when the operator has dismissed the box.
    virtual int MessageBoxA(const char* text, const char* caption) = 0;
};

// The operating system's own platform, which every program starts with.
Platform& NativePlatform();

// The installed platform; the native one unless a test or program put
// another in its place.
Platform& CurrentPlatform();
// Installs `p` (not owned) and returns the one it replaces; null reinstalls
// the native platform.
Platform* InstallPlatform(Platform* p);

// Installs `p` for the life of this object.
class ScopedPlatform {
public:
    explicit ScopedPlatform(Platform& p) : m_previous(InstallPlatform(&p)) {}
    ~ScopedPlatform() { InstallPlatform(m_previous); }
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    Platform* m_previous;
};

// Gives every port that this process holds open its line settings as they
// were found when it was opened. Safe inside a signal handler.
void RestoreOpenPorts();
// For programs: when the program is ended from outside (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM; the console's Ctrl+C and
// close on Windows), give every open port back, then end as the signal
// would. A signal that is ignored when this is called stays ignored.
void RestorePortsOnSignals();

// The message box is a program's business: the dialog shows a real box, the
// command-line tools none. With no hook installed, a report goes to standard
// error only (through the debug output) and nothing ever waits.
using MessageBoxHook = std::function<int(const char* text, const char* caption)>;
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);
// What the installed hook, or standard error when there is none, makes of a
// box: the native platforms' MessageBoxA.
int ShowMessageBox(const char* text, const char* caption);

}  // namespace morvane
