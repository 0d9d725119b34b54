#include "ComPort.h"

#include <mutex>
#include <vector>

#include "Platform.h"

namespace morvane {

namespace {

// What each open port had when it was opened, for RestoreOpenPorts. The
// console's control handler runs on a thread of its own, so a lock is
// enough; a port is forgotten before its handle is closed, so a handle
// number the system has handed out again is never touched.
struct FoundSettings {
    HANDLE handle;
    DCB dcb;
    COMMTIMEOUTS timeouts;
};
// Never destroyed, so that a port closed by a card that outlives main still
// finds what it has to give back.
struct FoundPorts {
    std::mutex mutex;
    std::vector<FoundSettings> ports;
};
FoundPorts& Found() {
    static auto* found = new FoundPorts;
    return *found;
}

void Remember(const FoundSettings& found) {
    std::lock_guard lock(Found().mutex);
    Found().ports.push_back(found);
}

void Forget(HANDLE handle) {
    std::lock_guard lock(Found().mutex);
    for (auto it = Found().ports.begin(); it != Found().ports.end(); ++it) {
        if (it->handle == handle) {
            Found().ports.erase(it);
            return;
        }
    }
}

BOOL WINAPI GiveBackOnControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
    }
    RestoreOpenPorts();
    // Ended as the system's own handler ends a console program, with the
    // code that tells a caller it was interrupted; done here because wine's
    // own handler ends it with 0, which a script would take for success.
    // Nothing else runs: the main thread may be in the middle of a call.
    ::TerminateProcess(::GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

class ComPort final : public PortBackend {
public:
    ComPort(HANDLE handle, bool haveFound, const COMMTIMEOUTS& found)
        : m_handle(handle), m_haveFound(haveFound), m_foundTimeouts(found) {}

    BOOL GetState(DCB& dcb) override { return ::GetCommState(m_handle, &dcb); }

    BOOL SetState(const DCB& dcb) override {
        DCB copy = dcb;  // the system's declaration takes a non-const record
        return ::SetCommState(m_handle, &copy);
    }

    // The timeouts live in the handle table and come with each call; the
    // port is given them just before it needs them.
    BOOL Read(void* buffer, DWORD count, DWORD* read, const COMMTIMEOUTS& timeouts) override {
        if (!Use(timeouts)) return 0;
        if (::ReadFile(m_handle, buffer, count, read, nullptr)) return 1;
        return Failed();
    }

    BOOL Write(const void* buffer, DWORD count, DWORD* written, const COMMTIMEOUTS& timeouts) override {
        if (!Use(timeouts)) return 0;
        if (::WriteFile(m_handle, buffer, count, written, nullptr)) return 1;
        return Failed();
    }

    BOOL Purge(DWORD flags) override { return ::PurgeComm(m_handle, flags) ? 1 : Failed(); }

    BOOL Close() override {
        Forget(m_handle);
        // The port keeps its timeouts after we let it go; the next program
        // finds the ones we found.
        if (m_touched && m_haveFound) {
            COMMTIMEOUTS found = m_foundTimeouts;
            ::SetCommTimeouts(m_handle, &found);
        }
        return ::CloseHandle(m_handle);
    }

private:
    BOOL Use(const COMMTIMEOUTS& timeouts) {
        COMMTIMEOUTS copy = timeouts;
        if (!::SetCommTimeouts(m_handle, &copy)) return 0;
        m_touched = true;
        return 1;
    }

    // With fAbortOnError set (the driver sets it) a line error fails this
    // call and every later one until the error is acknowledged, which the
    // driver, written against a port that reports each error once, never
    // does: acknowledge it here, so that only the call that met the error
    // fails, and keep that call's code.
    BOOL Failed() {
        const DWORD code = ::GetLastError();
        if (code == ERROR_OPERATION_ABORTED) {
            DWORD errors = 0;
            ::ClearCommError(m_handle, &errors, nullptr);
        }
        ::SetLastError(code);
        return 0;
    }

    HANDLE m_handle;
    bool m_haveFound;
    COMMTIMEOUTS m_foundTimeouts;
    bool m_touched = false;
};

}  // namespace

std::unique_ptr<PortBackend> OpenComPort(const std::string& path) {
    // Share mode 0: no other handle to the port while we have it. Not
    // overlapped: the driver's calls are synchronous.
    const HANDLE handle =
        ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;

    FoundSettings found{handle, DCB{}, COMMTIMEOUTS{}};
    found.dcb.DCBlength = sizeof(DCB);
    // A device that is no communications port has nothing to give back;
    // opening it is still the driver's business, which finds out at once.
    const bool haveDcb = ::GetCommState(handle, &found.dcb) != 0;
    const bool haveTimeouts = ::GetCommTimeouts(handle, &found.timeouts) != 0;
    if (haveDcb && haveTimeouts) Remember(found);
    return std::make_unique<ComPort>(handle, haveTimeouts, found.timeouts);
}

void RestoreOpenPorts() {
    const DWORD saved = ::GetLastError();
    {
        std::lock_guard lock(Found().mutex);
        for (auto& port : Found().ports) {
            ::SetCommState(port.handle, &port.dcb);
            ::SetCommTimeouts(port.handle, &port.timeouts);
        }
    }
    ::SetLastError(saved);
}

void RestorePortsOnSignals() {
    static std::once_flag once;
    std::call_once(once, [] { ::SetConsoleCtrlHandler(GiveBackOnControl, TRUE); });
}

}  // namespace morvane
