#include "Sockets.h"

#include <mstcpip.h>
#include <mutex>

namespace morvane::sockets {

namespace {

// WSAPoll and select count in whole milliseconds: a wait is rounded up, so
// that it never ends before its deadline.
int MillisUntil(PortClock::time_point deadline) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - PortClock::now()).count();
    if (ms <= 0) return 0;
    return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Waits for a connect under way to end. WSAPoll does not report a connect
// that fails on Windows before 10 version 2004 (it waits out its timeout),
// so the connect is waited for with select, which reports a failed one in
// its exception set.
int WaitConnected(SOCKET s, PortClock::time_point deadline) {
    for (;;) {
        const int ms = MillisUntil(deadline);
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval timeout{ms / 1000, (ms % 1000) * 1000};
        const int r = ::select(0, nullptr, &writable, &failed, &timeout);
        if (r == SOCKET_ERROR) return ::WSAGetLastError();
        if (r > 0) {
            int soError = 0;
            int length = sizeof soError;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &length) != 0)
                return ::WSAGetLastError();
            // A failed connect with no code of its own is still no connection.
            if (soError == 0 && FD_ISSET(s, &failed)) return WSAECONNREFUSED;
            return soError;
        }
        if (PortClock::now() >= deadline) return WSAETIMEDOUT;
    }
}

// A vanished server (power, cable) is found by keepalive probes, and a frame
// it never acknowledges is given up after kVanishedLimit. A system that does
// not know one of the requests (older ones, wine) keeps its default for it.
void KeepAlive(SOCKET s) {
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(kKeepAliveIdle).count());
    values.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(kKeepAliveInterval).count());
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
#ifdef TCP_KEEPCNT
    // Windows 10 1703 and later; before, 10 probes.
    const DWORD probes = static_cast<DWORD>((kVanishedLimit - kKeepAliveIdle) / kKeepAliveInterval);
    ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes), sizeof probes);
#endif
#ifdef TCP_MAXRT
    const DWORD seconds = static_cast<DWORD>(kVanishedLimit.count());
    ::setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds), sizeof seconds);
#endif
}

}  // namespace

int LastError() { return ::WSAGetLastError(); }

void SetError(int code) { ::WSASetLastError(code); }

int WaitUntil(Descriptor d, Direction direction, std::optional<PortClock::time_point> deadline, Readiness& readiness) {
    WSAPOLLFD p{};
    p.fd = d;
    p.events = direction == Direction::In ? POLLRDNORM : POLLWRNORM;
    const int r = ::WSAPoll(&p, 1, deadline ? MillisUntil(*deadline) : -1);
    if (r == SOCKET_ERROR) return -1;
    if (r > 0) {
        // A hang-up or an error is left for the recv or send that follows,
        // which tells which it was (a closed peer reads as the end of the
        // stream, a reset one as WSAECONNRESET).
        if (p.revents & POLLNVAL)
            readiness = Readiness::Invalid;
        else if (p.revents & (p.events | POLLHUP | POLLERR))
            readiness = Readiness::Ready;
        else
            readiness = Readiness::HungUp;
    }
    return r;
}

std::ptrdiff_t Receive(Descriptor d, void* buffer, std::size_t count) {
    const int n = ::recv(d, static_cast<char*>(buffer), static_cast<int>(count > 0x10000 ? 0x10000 : count), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

std::ptrdiff_t Send(Descriptor d, const void* buffer, std::size_t count) {
    const int n = ::send(d, static_cast<const char*>(buffer), static_cast<int>(count > 0x10000 ? 0x10000 : count), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

int Close(Descriptor d) { return ::closesocket(d) == SOCKET_ERROR ? ::WSAGetLastError() : 0; }

// Winsock is set up once, for the life of the process: ports may be opened
// and closed at any time until it ends.
int Start() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data;
        result = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    return result;
}

// getaddrinfo answers with Winsock codes, each with the system's text; the
// ways of not knowing a host are one, as on Linux.
int ResolverError(int rc, int) {
    switch (rc) {
    case EAI_NONAME:
    case EAI_FAIL:
    case EAI_NODATA: return WSAHOST_NOT_FOUND;
    default: return rc;
    }
}

int Connect(int family, const sockaddr* address, std::size_t size, PortClock::time_point deadline, Descriptor& out) {
    // Not handed down to programs this one starts, as the POSIX socket is
    // closed on exec. Older systems know no such flag.
    SOCKET s =
        ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL)
        s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return ::WSAGetLastError();
    u_long nonBlocking = 1;
    int error = 0;
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        error = ::WSAGetLastError();
    } else if (::connect(s, address, static_cast<int>(size)) != 0) {
        error = ::WSAGetLastError();
        if (error == WSAEWOULDBLOCK) error = WaitConnected(s, deadline);
    }
    if (error != 0) {
        ::closesocket(s);
        return error;
    }
    // Four bytes go as one segment at once, not after the last ack.
    const BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    // A server that keeps Nagle's algorithm on holds its next answer until
    // our ack of the one before comes, and Windows delays acks. Asked for
    // once, an ack for every segment received; a system that does not know
    // the request (older ones, wine) keeps its delayed acks.
    DWORD everySegment = 1;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_TCP_SET_ACK_FREQUENCY, &everySegment, sizeof everySegment, nullptr, 0, &returned, nullptr,
               nullptr);
    KeepAlive(s);
    out = s;
    return 0;
}

}  // namespace morvane::sockets
