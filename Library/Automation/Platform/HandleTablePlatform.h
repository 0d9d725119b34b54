// What every operating system's platform shares: the table of open handles,
// each with its port backend, its timeouts and its event mask, and the
// serial calls that look a handle up and hand the work to its backend.
//
// Handles are entries of this table, never the system's own descriptors or
// handles: the null and the invalid handle, a handle already closed and any
// number this table did not hand out all fail with EBADF (the system's
// ERROR_INVALID_HANDLE on Windows), so no call can touch a port that the
// driver did not open. Handle numbers are never reused, so a second close
// of a closed port cannot close one opened since.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Platform.h"
#include "PortBackend.h"

namespace morvane {

class HandleTablePlatform : public Platform {
public:
    HANDLE CreateFileA(const char* portName) override;
    BOOL GetCommState(HANDLE h, DCB* dcb) override;
    BOOL SetCommState(HANDLE h, const DCB* dcb) override;
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) override;
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* timeouts) override;
    BOOL SetCommMask(HANDLE h, DWORD mask) override;
    BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read) override;
    BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written) override;
    BOOL PurgeComm(HANDLE h, DWORD flags) override;
    BOOL CloseHandle(HANDLE h) override;
    int MessageBoxA(const char* text, const char* caption) override;

protected:
    // The backend for the port `name` names, opened; null with the last
    // error set when it cannot be opened.
    virtual std::unique_ptr<PortBackend> OpenPort(const std::string& name) = 0;
    // The system's code for a handle that is not one of ours.
    virtual DWORD InvalidHandleCode() const = 0;

private:
    struct Entry {
        std::shared_ptr<PortBackend> backend;
        COMMTIMEOUTS timeouts;
        DWORD eventMask = 0;
    };
    // The entry of `h` under the table's lock, copied, so that a slow read
    // never holds the table; false (and the last error) when there is none.
    bool Find(HANDLE h, Entry& entry);
    using Table = std::map<std::uintptr_t, Entry>;
    // The entry of `h`, or end() with the last error set. Under the lock.
    Table::iterator Locate(HANDLE h);

    std::mutex m_mutex;
    Table m_ports;
    std::uintptr_t m_next = 0x100;
};

}  // namespace morvane
