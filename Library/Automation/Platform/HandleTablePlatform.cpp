/*
 * Implements the platform's serial calls over a table keyed by numbers it hands out itself,
 * starting at 0x100. CreateFileA asks the subclass for a backend and files it under a new key. The
 * state, read, write and purge calls copy the entry under the mutex and call the backend outside
 * it. Timeouts and the event mask are written in place under the lock. CloseHandle removes the
 * entry before it closes the backend.
 */
#include "HandleTablePlatform.h"

#include <type_traits>

namespace morvane {

namespace {

// HANDLE is a pointer on Windows and a number elsewhere.
[[maybe_unused]] std::uintptr_t KeyOf(void* h) { return reinterpret_cast<std::uintptr_t>(h); }
[[maybe_unused]] std::uintptr_t KeyOf(std::intptr_t h) { return static_cast<std::uintptr_t>(h); }

// Turns a table key back into a HANDLE, by a pointer cast or an integer cast depending on what
// HANDLE is.
template <typename H = HANDLE>
H HandleOf(std::uintptr_t key) {
    if constexpr (std::is_pointer_v<H>)
        return reinterpret_cast<H>(key);
    else
        return static_cast<H>(key);
}

}  // namespace

HandleTablePlatform::Table::iterator HandleTablePlatform::Locate(HANDLE h) {
    auto it = m_ports.find(KeyOf(h));
    if (it == m_ports.end()) SetLastError(InvalidHandleCode());
    return it;
}

bool HandleTablePlatform::Find(HANDLE h, Entry& entry) {
    std::lock_guard lock(m_mutex);
    auto it = Locate(h);
    if (it == m_ports.end()) return false;
    entry = it->second;
    return true;
}

HANDLE HandleTablePlatform::CreateFileA(const char* portName) {
    // A null name is passed on as the empty name, and OpenPort decides about it.
    std::unique_ptr<PortBackend> backend = OpenPort(portName ? portName : "");
    if (!backend) return INVALID_HANDLE_VALUE;
    std::lock_guard lock(m_mutex);
    // Keys are taken under the lock and only count up, so no key is handed out twice.
    const std::uintptr_t key = m_next++;
    m_ports[key].backend = std::move(backend);
    return HandleOf(key);
}

BOOL HandleTablePlatform::GetCommState(HANDLE h, DCB* dcb) {
    Entry e;
    // The copied shared pointer keeps the backend alive through the call, even if CloseHandle
    // removes the entry meanwhile.
    return Find(h, e) ? e.backend->GetState(*dcb) : 0;
}

BOOL HandleTablePlatform::SetCommState(HANDLE h, const DCB* dcb) {
    Entry e;
    return Find(h, e) ? e.backend->SetState(*dcb) : 0;
}

BOOL HandleTablePlatform::GetCommTimeouts(HANDLE h, COMMTIMEOUTS* timeouts) {
    Entry e;
    if (!Find(h, e)) return 0;
    *timeouts = e.timeouts;
    return 1;
}

BOOL HandleTablePlatform::SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* timeouts) {
    std::lock_guard lock(m_mutex);
    auto it = Locate(h);
    if (it == m_ports.end()) return 0;
    it->second.timeouts = *timeouts;
    return 1;
}

BOOL HandleTablePlatform::SetCommMask(HANDLE h, DWORD mask) {
    std::lock_guard lock(m_mutex);
    auto it = Locate(h);
    if (it == m_ports.end()) return 0;
    it->second.eventMask = mask;
    return 1;
}

BOOL HandleTablePlatform::ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read) {
    *read = 0;
    Entry e;
    // The read uses the timeouts as they stood when the entry was copied; a SetCommTimeouts during
    // the read applies to the next one.
    return Find(h, e) ? e.backend->Read(buffer, count, read, e.timeouts) : 0;
}

BOOL HandleTablePlatform::WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written) {
    *written = 0;
    Entry e;
    return Find(h, e) ? e.backend->Write(buffer, count, written, e.timeouts) : 0;
}

BOOL HandleTablePlatform::PurgeComm(HANDLE h, DWORD flags) {
    Entry e;
    return Find(h, e) ? e.backend->Purge(flags) : 0;
}

BOOL HandleTablePlatform::CloseHandle(HANDLE h) {
    std::shared_ptr<PortBackend> backend;
    {
        std::lock_guard lock(m_mutex);
        auto it = Locate(h);
        if (it == m_ports.end()) return 0;
        // The backend is moved out so that Close runs after the lock is released; a call still
        // holding a copy keeps it alive.
        backend = std::move(it->second.backend);
        m_ports.erase(it);
    }
    return backend->Close();
}

int HandleTablePlatform::MessageBoxA(const char* text, const char* caption) { return ShowMessageBox(text, caption); }

}  // namespace morvane
