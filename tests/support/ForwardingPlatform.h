// A platform that hands every call to the native one: the base that tests,
// fuzz targets and benchmarks decorate, overriding only the calls they
// record or refuse.
#pragma once

#include <cstring>

#include "Platform.h"

class ForwardingPlatform : public morvane::Platform {
public:
    HANDLE CreateFileA(const char* portName) override { return Native().CreateFileA(portName); }
    BOOL GetCommState(HANDLE h, DCB* dcb) override { return Native().GetCommState(h, dcb); }
    BOOL SetCommState(HANDLE h, const DCB* dcb) override { return Native().SetCommState(h, dcb); }
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) override { return Native().GetCommTimeouts(h, t); }
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) override { return Native().SetCommTimeouts(h, t); }
    BOOL SetCommMask(HANDLE h, DWORD mask) override { return Native().SetCommMask(h, mask); }
    BOOL ReadFile(HANDLE h, void* buffer, DWORD count, DWORD* read) override {
        return Native().ReadFile(h, buffer, count, read);
    }
    BOOL WriteFile(HANDLE h, const void* buffer, DWORD count, DWORD* written) override {
        return Native().WriteFile(h, buffer, count, written);
    }
    BOOL PurgeComm(HANDLE h, DWORD flags) override { return Native().PurgeComm(h, flags); }
    BOOL CloseHandle(HANDLE h) override { return Native().CloseHandle(h); }
    // The caller frees the text with this platform's LocalFree, so the
    // block must come from this platform's LocalAlloc, not the native one's.
    DWORD FormatMessageA(DWORD code, unsigned maxWidth, char** text) override {
        *text = nullptr;
        char* native = nullptr;
        const DWORD length = Native().FormatMessageA(code, maxWidth, &native);
        if (length == 0 || native == nullptr) {
            if (native != nullptr) Native().LocalFree(native);
            return 0;
        }
        auto* block = static_cast<char*>(LocalAlloc(length + 1));
        if (block != nullptr) std::memcpy(block, native, length);
        Native().LocalFree(native);
        if (block == nullptr) return 0;
        *text = block;
        return length;
    }
    void* LocalAlloc(std::size_t bytes) override { return Native().LocalAlloc(bytes); }
    void LocalFree(void* block) override { Native().LocalFree(block); }
    void OutputDebugStringA(const char* text) override { Native().OutputDebugStringA(text); }
    int MessageBoxA(const char* text, const char* caption) override { return Native().MessageBoxA(text, caption); }

protected:
    static morvane::Platform& Native() { return morvane::NativePlatform(); }
};
