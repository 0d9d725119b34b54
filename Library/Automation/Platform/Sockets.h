// The few system calls that the ports behind a descriptor need, in one form
// for both systems, so that the read and write loops and the network ports
// are written once: waiting on a descriptor until a deadline, receiving,
// sending, closing, connecting a TCP socket without blocking, and the
// error the last of these left.
//
// POSIX (posix/Sockets.cpp): poll, on any descriptor; a local terminal is
// waited on the same way as a socket. Windows (win32/Sockets.cpp): Winsock,
// on sockets only. Codes are the system's own (errno values, Winsock
// codes), so that a report carries the system's text for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "CommTypes.h"

#if defined(_WIN32)
// After CommTypes.h: its windows.h (lean, without min and max) does not
// bring in the old winsock.h, which would clash with these.
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "ReadTimeouts.h"

namespace morvane::sockets {

#if defined(_WIN32)
using Descriptor = SOCKET;
inline constexpr int kInterrupted = WSAEINTR;
inline constexpr int kWouldBlock = WSAEWOULDBLOCK;
inline constexpr int kTimedOut = WSAETIMEDOUT;
inline constexpr int kConnectionReset = WSAECONNRESET;
// A descriptor that reports a hang-up with nothing left to read: on Windows
// only ever a socket, whose peer has gone.
inline constexpr int kHungUp = WSAECONNRESET;
inline constexpr int kBadDescriptor = WSAENOTSOCK;
inline constexpr int kProtocolNotSupported = WSAEPROTONOSUPPORT;
// What SetCommState says of a record it cannot apply.
inline constexpr int kInvalidArgument = ERROR_INVALID_PARAMETER;
// A server's answer that makes no sense.
inline constexpr int kBadAnswer = ERROR_INVALID_DATA;
// A peer that sends more than anyone reads.
inline constexpr int kFlooded = WSAENOBUFS;
#else
using Descriptor = int;
inline constexpr int kInterrupted = EINTR;
inline constexpr int kWouldBlock = EAGAIN;
inline constexpr int kTimedOut = ETIMEDOUT;
inline constexpr int kConnectionReset = ECONNRESET;
inline constexpr int kHungUp = EIO;
inline constexpr int kBadDescriptor = EBADF;
inline constexpr int kProtocolNotSupported = EPROTONOSUPPORT;
inline constexpr int kInvalidArgument = EINVAL;
inline constexpr int kBadAnswer = EPROTO;
inline constexpr int kFlooded = ENOBUFS;
#endif

// The code the last call of this layer left (errno, WSAGetLastError), and
// setting it, for a port that fails a call on its own.
int LastError();
void SetError(int code);

enum class Direction { In, Out };
enum class Readiness {
    Ready,    // the call of that direction will not wait (it may still fail)
    HungUp,   // nothing more will come: an unplugged device or a closed peer
    Invalid,  // not an open descriptor
};

// Waits until `d` is ready for `direction` or `deadline` has come (none:
// for ever). As poll: 1 with `readiness` set, 0 at the deadline, -1 with
// LastError().
int WaitUntil(Descriptor d, Direction direction, std::optional<PortClock::time_point> deadline, Readiness& readiness);

// recv and send on a non-blocking socket: the bytes moved, or -1 with
// LastError(). A receive asks for its ack at once where the system lets
// this be asked per receive (elsewhere Connect has done what it can). A
// peer that has gone fails a send; it never ends the program.
std::ptrdiff_t Receive(Descriptor d, void* buffer, std::size_t count);
std::ptrdiff_t Send(Descriptor d, const void* buffer, std::size_t count);
// 0, or the error.
int Close(Descriptor d);

// 0 once sockets and the resolver can be used, else the error. The first
// call sets them up (Windows: WSAStartup); later calls cost nothing.
int Start();
// The system's code for what getaddrinfo answered with `rc`, chosen for
// what its text says: no such host, the resolver could not be asked, ...
// `systemError` is LastError() just after the call.
int ResolverError(int rc, int systemError);
// A server that vanishes without closing the connection (power, cable) is
// found by TCP keepalive: probes after kKeepAliveIdle without a byte, one
// every kKeepAliveInterval, and the connection given up kVanishedLimit after
// the last sign of the server, whether we were waiting for an answer or
// sending a frame it never acknowledged. It then fails as a lost line
// (kTimedOut) instead of reading as a quiet one.
inline constexpr std::chrono::seconds kKeepAliveIdle{2};
inline constexpr std::chrono::seconds kKeepAliveInterval{1};
inline constexpr std::chrono::seconds kVanishedLimit{8};

// A TCP socket of `family`, connected to `address` before `deadline`,
// non-blocking, with each write sent at once (TCP_NODELAY), our acks not
// delayed where the system allows and keepalive as above: 0 and the socket
// in `out`, or the error (kTimedOut at the deadline).
int Connect(int family, const sockaddr* address, std::size_t size, PortClock::time_point deadline, Descriptor& out);

}  // namespace morvane::sockets
