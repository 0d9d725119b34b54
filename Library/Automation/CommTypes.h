// The handful of Windows-style types and records the driver is written in.
// The driver keeps the Win32 vocabulary (BOOL results, DCB, COMMTIMEOUTS) so
// that its code reads like the serial API it was designed against. On
// Windows they are the system's own; elsewhere they are defined here, with
// nothing of the platform's own headers, so that a caller of the driver sees
// no termios or socket macro.
#pragma once

#if defined(_WIN32)

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#else

#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;

// Opaque port handle. 0 is the null handle, INVALID_HANDLE_VALUE a failed
// open; neither is ever a file descriptor (descriptor 0 is standard input).
using HANDLE = std::intptr_t;
inline constexpr HANDLE INVALID_HANDLE_VALUE = -1;

inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;

inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;

inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;

inline constexpr DWORD EV_RXCHAR = 0x0001;

// PurgeComm: what to throw away. The abort flags have nothing to end where
// every read and write is synchronous, and are accepted for their names.
inline constexpr DWORD PURGE_TXABORT = 0x0001;
inline constexpr DWORD PURGE_RXABORT = 0x0002;
inline constexpr DWORD PURGE_TXCLEAR = 0x0004;
inline constexpr DWORD PURGE_RXCLEAR = 0x0008;
inline constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

// Port settings. The named fields are those a caller may change. A port has
// more settings than these fields name; GetCommState keeps a snapshot of all
// of them in the private part, in the port's own form, and SetCommState
// starts from it, so a record read and written back unchanged gives the port
// back exactly as it was.
struct DCB {
    DWORD DCBlength = 0;
    DWORD BaudRate = 0;
    DWORD fBinary : 1 = 0;
    DWORD fParity : 1 = 0;
    DWORD fOutxCtsFlow : 1 = 0;
    DWORD fOutxDsrFlow : 1 = 0;
    DWORD fDtrControl : 2 = 0;
    DWORD fDsrSensitivity : 1 = 0;
    DWORD fTXContinueOnXoff : 1 = 0;
    DWORD fOutX : 1 = 0;
    DWORD fInX : 1 = 0;
    DWORD fErrorChar : 1 = 0;
    DWORD fNull : 1 = 0;
    DWORD fRtsControl : 2 = 0;
    DWORD fAbortOnError : 1 = 0;
    WORD XonLim = 0;
    WORD XoffLim = 0;
    BYTE ByteSize = 0;
    BYTE Parity = 0;
    BYTE StopBits = 0;
    char XonChar = 0;
    char XoffChar = 0;
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;

    // Which kind of port filled the snapshot (0: none yet), and the snapshot
    // itself; only a port of that kind reads it back.
    DWORD SnapshotKind = 0;
    alignas(8) unsigned char Snapshot[72] = {};
};

// Timeouts in milliseconds, with the Win32 meaning: a read gives up
// ReadIntervalTimeout after a byte with no next byte, or
// ReadTotalTimeoutMultiplier * count + ReadTotalTimeoutConstant after it
// began; 0 switches a timeout off.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout = 0;
    DWORD ReadTotalTimeoutMultiplier = 0;
    DWORD ReadTotalTimeoutConstant = 0;
    DWORD WriteTotalTimeoutMultiplier = 0;
    DWORD WriteTotalTimeoutConstant = 0;
};

#endif
