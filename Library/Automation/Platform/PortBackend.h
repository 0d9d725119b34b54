// One kind of port (a local terminal, a TCP connection, a Win32 COM port):
// what it means to read, write, configure and let go of it. The platform's
// handle table keeps one backend per open handle, chosen by the port's name
// when it is opened; the driver never knows which kind it talks to.
#pragma once

#include <memory>
#include <string>

#include "CommTypes.h"

namespace morvane {

class PortBackend {
public:
    virtual ~PortBackend() = default;

    // Each returns nonzero on success and, on failure, 0 with the last
    // error set, as the Win32 calls of the same name do.
    virtual BOOL GetState(DCB& dcb) = 0;
    virtual BOOL SetState(const DCB& dcb) = 0;
    virtual BOOL Read(void* buffer, DWORD count, DWORD* read, const COMMTIMEOUTS& timeouts) = 0;
    virtual BOOL Write(const void* buffer, DWORD count, DWORD* written, const COMMTIMEOUTS& timeouts) = 0;
    // PURGE_RXCLEAR and PURGE_TXCLEAR as PurgeComm takes them.
    virtual BOOL Purge(DWORD flags) = 0;
    // Lets the port go. Called once; the backend is dropped whatever it says.
    virtual BOOL Close() = 0;
};

}  // namespace morvane
