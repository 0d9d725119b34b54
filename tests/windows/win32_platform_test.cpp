// The Win32 platform where no line is needed: port names, the handle table
// against the system's own handles, the system's texts, the debug output
// and the reports built from them. Runs on Windows and under wine; the
// system's descriptions differ between the two, so none is pinned here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "BoxRecorder.h"
#include "Platform.h"
#include "RelayCard.h"
#include "SerialPorts.h"

namespace {

using morvane::NativePlatform;
using morvane::Platform;

// A file in the temporary folder, removed at the end of the test.
class TempFile {
public:
    // GetTempFileNameA with 0 as the unique number both picks a new name and creates the file
    // empty, so the tests can open it with OPEN_EXISTING. GetTempPathA returns the length it needs
    // when the buffer is too small, hence the check against MAX_PATH. On failure the path stays
    // empty and the destructor deletes nothing.
    TempFile() {
        char folder[MAX_PATH];
        char path[MAX_PATH];
        const DWORD n = ::GetTempPathA(MAX_PATH, folder);
        if (n == 0 || n > MAX_PATH || ::GetTempFileNameA(folder, "mrv", 0, path) == 0) {
            ADD_FAILURE() << "no temporary file: " << ::GetLastError();
            return;
        }
        m_path = path;
    }
    ~TempFile() {
        if (!m_path.empty()) ::DeleteFileA(m_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& Path() const { return m_path; }
    // Reads the whole file through a fresh handle, until a read fails or gives 0 bytes at the end
    // of the file. The sharing flags let it open beside another handle that shares reading. An
    // open that fails counts as a test failure and gives an empty string.
    std::string Contents() const {
        std::string text;
        const HANDLE h = ::CreateFileA(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot read " << m_path << ": " << ::GetLastError();
            return text;
        }
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
        ::CloseHandle(h);
        return text;
    }

private:
    std::string m_path;
};

// Standard error sent to a file for the life of this object.
class StandardErrorTo {
public:
    // The previous handle is taken before the swap so the destructor can put it back.
    // CREATE_ALWAYS empties a file that already holds text, so the file shows only what was
    // written under this object.
    explicit StandardErrorTo(const std::string& path) : m_previous(::GetStdHandle(STD_ERROR_HANDLE)) {
        m_file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
        EXPECT_NE(m_file, INVALID_HANDLE_VALUE) << ::GetLastError();
        ::SetStdHandle(STD_ERROR_HANDLE, m_file);
    }
    // Standard error is restored before the file is closed, so it never names a handle that is
    // already closed.
    ~StandardErrorTo() {
        ::SetStdHandle(STD_ERROR_HANDLE, m_previous);
        if (m_file != INVALID_HANDLE_VALUE) ::CloseHandle(m_file);
    }
    StandardErrorTo(const StandardErrorTo&) = delete;
    StandardErrorTo& operator=(const StandardErrorTo&) = delete;

private:
    HANDLE m_previous;
    HANDLE m_file;
};

// Splits at each CR LF pair only, so a lone CR or LF stays inside its line. Text ending in CR LF
// gives a last empty line, and empty text gives one empty line. For example ab CR LF cd gives ab
// and cd, and ab CR LF gives ab and an empty line.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        // Skips both characters of the pair.
        start = end + 2;
    }
}

// The report's first line, up to the line feed that ends it.
std::string FirstLine(const std::string& report) { return report.substr(0, report.find('\n')); }

// Only COM followed by a number from 1 to 999 with no leading zero, in either case, gains the
// device-namespace prefix. Every other name comes back as given: a bare COM, COM0, COM01, COM1000,
// letters, a trailing colon, other device names, a name already prefixed, the paths wine gives to
// unix terminals and the empty name.
TEST(PortPath, NamesComPortsInTheDeviceNamespaceAndLeavesOtherNames) {
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "\\\\.\\COM1"},
        {"com3", "\\\\.\\com3"},
        {"COM10", "\\\\.\\COM10"},
        {"COM255", "\\\\.\\COM255"},
        {"COM999", "\\\\.\\COM999"},
        {"COM", "COM"},
        {"COM0", "COM0"},
        {"COM01", "COM01"},
        {"COM1000", "COM1000"},
        {"COMX", "COMX"},
        {"COM1:", "COM1:"},
        {"LPT1", "LPT1"},
        {"\\\\.\\COM4", "\\\\.\\COM4"},
        {"Z:\\dev\\pts\\3", "Z:\\dev\\pts\\3"},
        {"\\\\?\\unix\\dev\\pts\\3", "\\\\?\\unix\\dev\\pts\\3"},
        {"", ""},
    };
    // Each failure names the case it came from.
    for (const auto& c : cases) EXPECT_EQ(morvane::PortPath(c.name), c.path) << c.name;
}

// Each call of the platform with a handle it did not return must fail with ERROR_INVALID_HANDLE.
// It must also leave the system's object as it was, which is checked afterwards through the
// system's own calls.
TEST(HandleTable, RefusesEveryHandleItDidNotHandOut) {
    TempFile file;
    // Opened with no sharing, so the later read of the file works only after this handle is
    // closed.
    const HANDLE own =
        ::CreateFileA(file.Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(own, INVALID_HANDLE_VALUE) << ::GetLastError();
    const HANDLE standardError = ::GetStdHandle(STD_ERROR_HANDLE);

    struct Case {
        const char* what;
        HANDLE handle;
    } cases[] = {
        {"the null handle", nullptr},
        {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE},
        {"a file this process opened with the system's CreateFileA", own},
        {"standard error", standardError},
        {"a made-up number", reinterpret_cast<HANDLE>(std::uintptr_t{0x12344})},
    };
    Platform& p = NativePlatform();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // n starts at 99 so the checks below show that the failed ReadFile and WriteFile set the
        // count to 0 themselves.
        DCB dcb{};
        COMMTIMEOUTS timeouts{};
        char buffer[4] = {'a', 'b', 'c', 'd'};
        DWORD n = 99;
        // The last error is cleared before each call, so the code checked after it is the one this
        // call set and not a leftover.
        auto call = [&](const char* name, auto f) {
            ::SetLastError(0);
            const BOOL result = f();
            EXPECT_EQ(result, 0) << name;
            EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << name;
        };
        call("GetCommState", [&] { return p.GetCommState(c.handle, &dcb); });
        call("SetCommState", [&] { return p.SetCommState(c.handle, &dcb); });
        call("GetCommTimeouts", [&] { return p.GetCommTimeouts(c.handle, &timeouts); });
        call("SetCommTimeouts", [&] { return p.SetCommTimeouts(c.handle, &timeouts); });
        call("SetCommMask", [&] { return p.SetCommMask(c.handle, EV_RXCHAR); });
        call("ReadFile", [&] { return p.ReadFile(c.handle, buffer, 4, &n); });
        EXPECT_EQ(n, 0u);
        call("WriteFile", [&] { return p.WriteFile(c.handle, buffer, 4, &n); });
        EXPECT_EQ(n, 0u);
        // CloseHandle runs for every case; the checks after the loop show that it released neither
        // system handle.
        call("CloseHandle", [&] { return p.CloseHandle(c.handle); });
    }

    // Both of the system's handles are still open, and nothing went into
    // the file through the platform.
    DWORD written = 0;
    // The write works only while the handle is still open.
    EXPECT_TRUE(::WriteFile(own, "ok", 2, &written, nullptr)) << ::GetLastError();
    DWORD flags = 0;
    // GetHandleInformation fails on a handle that is closed.
    EXPECT_TRUE(::GetHandleInformation(standardError, &flags)) << "standard error was closed";
    ::CloseHandle(own);
    // Read after closing own, whose open without sharing would refuse the read. Finding ok alone
    // shows nothing else reached the file.
    EXPECT_EQ(file.Contents(), "ok");
}

// The platform's CreateFileA gives INVALID_HANDLE_VALUE and leaves the last error the system set;
// a missing file and a missing folder leave different codes.
TEST(OpenPort, FailsWithTheSystemsCodeWhenThereIsNoSuchPort) {
    struct Case {
        const char* name;
        DWORD code;
    } cases[] = {
        {"C:\\morvane-no-such-port", ERROR_FILE_NOT_FOUND},
        {"C:\\morvane-no-such-folder\\port", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        ::SetLastError(0);
        // The last error was cleared just before, so the code checked is this call's.
        EXPECT_EQ(NativePlatform().CreateFileA(c.name), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(::GetLastError(), c.code) << c.name;
    }
}

// The COM ports present are the ones the serial drivers registered, listed
// once each in number order (COM2 before COM12). Three made up for the
// test are registered for its length.
TEST(SerialPorts, ListsTheRegisteredComPortsInNumberOrder) {
    HKEY key = nullptr;
    // Creating the key needs write access to HKEY_LOCAL_MACHINE; without it the test is skipped.
    // REG_OPTION_VOLATILE applies only when the key is created here, and such a key does not
    // outlast a restart.
    if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                          KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        GTEST_SKIP() << "the serial ports' registry key cannot be written here";
    // Registered out of number order, so the expected list shows the sorting. The filter below
    // keeps only names that start with COM2 and have six characters, which leaves out every port
    // numbered below 200 or from 300 up.
    const std::pair<const char*, const char*> registered[] = {
        {"\\Device\\MorvaneTest12", "COM212"},
        {"\\Device\\MorvaneTest2", "COM202"},
        {"\\Device\\MorvaneTest7", "COM207"},
        {"\\Device\\MorvaneTest7b", "com207"},  // the same port under a second device name
    };
    // The size counts the terminating zero, as REG_SZ data holds it.
    for (const auto& [device, port] : registered)
        ::RegSetValueExA(key, device, 0, REG_SZ, reinterpret_cast<const BYTE*>(port),
                         static_cast<DWORD>(std::strlen(port) + 1));
    std::vector<std::string> ours;
    for (const auto& port : morvane::ListSerialPorts())
        if (port.name.rfind("COM2", 0) == 0 && port.name.size() == 6) ours.push_back(port.name);
    // The values are removed before the comparison, so they go whatever its outcome.
    for (const auto& entry : registered) ::RegDeleteValueA(key, entry.first);
    ::RegCloseKey(key);
    EXPECT_EQ(ours, (std::vector<std::string>{"COM202", "COM207", "COM212"}));
}

// The platform opens the device without sharing. Even an open that allows all sharing fails with a
// sharing violation, until the platform's CloseHandle lets the system's handle go.
TEST(OpenPort, HoldsTheDeviceAloneUntilItIsClosed) {
    TempFile file;
    Platform& p = NativePlatform();
    const HANDLE h = p.CreateFileA(file.Path().c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << ::GetLastError();

    auto openShared = [&] {
        return ::CreateFileA(file.Path().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    };
    ::SetLastError(0);
    EXPECT_EQ(openShared(), INVALID_HANDLE_VALUE) << "a second handle while the platform holds the device";
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    EXPECT_NE(p.CloseHandle(h), 0) << ::GetLastError();
    const HANDLE again = openShared();
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the close let the system's handle go: " << ::GetLastError();
    if (again != INVALID_HANDLE_VALUE) ::CloseHandle(again);
}

// A device that is no serial port opens, refuses the line settings, and
// the driver reports that and gives the device back untouched.
TEST(Driver, ReportsADeviceThatIsNoSerialPortAndLetsItGo) {
    // A plain temporary file opens but cannot take line settings. The inner block ends the card's
    // life, so both its reports, one from Init and one from the destructor, are recorded before
    // the checks.
    TempFile file;
    BoxRecorder boxes;
    {
        CRelayCard card;
        EXPECT_EQ(card.Init(file.Path().c_str()), 0);
    }
    ASSERT_EQ(boxes.texts.size(), 2u);
    const char* const locations[] = {"CRelayCard::Init : SetCommState.", "CRelayCard::~CRelayCard : SetCommState."};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string first = FirstLine(boxes.texts[i]);
        // Each first line starts with ERROR: and names the place and the call that failed.
        EXPECT_EQ(first.rfind("ERROR: ", 0), 0u) << first;
        EXPECT_NE(first.find(locations[i]), std::string::npos) << first;
        // A code of 0 after a failed SetCommState would mean the report lost the system's code.
        EXPECT_EQ(first.find("ERROR: 0:"), std::string::npos) << "a failed system call leaves a code: " << first;
    }
    EXPECT_EQ(file.Contents(), "") << "nothing is sent on a port that could not be set up";
    // An open without sharing works only if the card gave the device back.
    const HANDLE h =
        ::CreateFileA(file.Path().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "still held: " << ::GetLastError();
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

// For each code and width, the length returned must be the text's length, and LocalSize must
// exceed it since the block holds at least the terminating zero. The text must break into CR LF
// lines no wider than the width, and must take more than one line when its words do not fit in
// one.
TEST(FormatMessage, GivesTheSystemsTextInLinesNoLongerThanTheWidth) {
    Platform& p = NativePlatform();
    for (DWORD code : {0ul, 2ul, 5ul, 87ul, 995ul, 1117ul}) {
        for (unsigned width : {80u, 20u}) {
            SCOPED_TRACE("code " + std::to_string(code) + ", width " + std::to_string(width));
            char* text = nullptr;
            const DWORD length = p.FormatMessageA(code, width, &text);
            ASSERT_GT(length, 0u);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(std::strlen(text), length) << "the length is that of the text";
            // The block is the system's, from LocalAlloc: LocalFree is the
            // one that may release it.
            EXPECT_GT(::LocalSize(text), length);
            const std::vector<std::string> lines = LinesOf(text);
            for (const auto& line : lines) EXPECT_LE(line.size(), width) << "[" << line << "]";
            // Joined with single spaces, the text is measured without its trailing spaces: a text
            // of 35 characters at width 20 must take two lines or more. A text of spaces only
            // measures 0.
            std::string joined;
            for (const auto& line : lines) joined += line + " ";
            if (joined.find_last_not_of(' ') + 1 > width) {
                EXPECT_GT(lines.size(), 1u) << "a text longer than a line is broken: [" << text << "]";
            }
            p.LocalFree(text);
        }
    }
}

TEST(FormatMessage, GivesNothingForACodeTheSystemHasNoTextFor) {
    // Codes with the customer bit are never the system's own.
    for (DWORD code : {0x20000001ul, 0x2000ABCDul}) {
        // text starts as a non-null pointer, so finding nullptr afterwards shows that the call
        // itself cleared it.
        char* text = reinterpret_cast<char*>(1);
        EXPECT_EQ(NativePlatform().FormatMessageA(code, 80, &text), 0u) << code;
        EXPECT_EQ(text, nullptr) << code;
    }
}

// Each block must be at least the size asked for and zero in every byte, and it goes back through
// the platform's LocalFree.
TEST(LocalAlloc, GivesZeroFilledBlocksOfTheLocalHeap) {
    Platform& p = NativePlatform();
    for (std::size_t size : {std::size_t{1}, std::size_t{30}, std::size_t{4096}}) {
        auto* block = static_cast<unsigned char*>(p.LocalAlloc(size));
        ASSERT_NE(block, nullptr) << size;
        EXPECT_GE(::LocalSize(block), size);
        for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "byte " << i << " of " << size;
        p.LocalFree(block);
    }
}

// Each text must reach standard error byte for byte, with its CR and LF as given and its high
// bytes untouched. The last error set before each call, including 0 and the all-ones value, must
// still be there after it.
TEST(DebugOutput, GoesToStandardErrorUnchangedAndKeepsTheLastError) {
    TempFile file;
    const std::string texts[] = {"ERROR: 2: CRelayCard::Init : CreateFile.\n\rFile not found.\r\n",
                                 "ERROR: 0: L.\n\r\r\n", "\xe4\xf6\xfc umlauts stay bytes\n"};
    std::string expected;
    {
        // The block ends the redirect, restoring standard error and closing the file, before the
        // file is read.
        StandardErrorTo redirect(file.Path());
        std::size_t i = 0;
        for (DWORD code : {0ul, 2ul, 0xFFFFFFFFul}) {
            ::SetLastError(code);
            NativePlatform().OutputDebugStringA(texts[i].c_str());
            EXPECT_EQ(::GetLastError(), code) << "after debug output " << i;
            // i advances only here, after its text is added, so each code stays paired with its
            // text.
            expected += texts[i++];
        }
    }
    EXPECT_EQ(file.Contents(), expected) << "the bytes as given: no CR added before the line feeds";
}

// Every report shows the code that the failure left, however many reports
// follow it: the debug output in between must not replace it.
TEST(Reporter, EachReportShowsTheCodeTheFailureLeft) {
    // Init on a missing folder fails with the path code. The invalid relay number after it reports
    // that same code, since the check calls no system function. After the last error is set to 0,
    // two messages of the card's own must show 0.
    BoxRecorder boxes;
    CRelayCard card;
    EXPECT_EQ(card.Init("C:\\morvane-no-such-folder\\port"), 0);
    EXPECT_EQ(card.RelayOn(0, 9), 0) << "a check that follows calls no system function";
    ::SetLastError(0);
    card.MyErrorMessage("first");
    card.MyErrorMessage("second");

    ASSERT_EQ(boxes.texts.size(), 4u);
    EXPECT_EQ(FirstLine(boxes.texts[0]), "ERROR: 3: CRelayCard::Init : CreateFile.");
    EXPECT_EQ(FirstLine(boxes.texts[1]), "ERROR: 3: CRelayCard::RelayOn : invalid relay number.");
    EXPECT_EQ(FirstLine(boxes.texts[2]), "ERROR: 0: first.");
    EXPECT_EQ(FirstLine(boxes.texts[3]), "ERROR: 0: second.");
    for (std::size_t i = 0; i < boxes.texts.size(); ++i) {
        EXPECT_EQ(boxes.captions[i], "MyErrorMessage");
        const std::string& report = boxes.texts[i];
        // A report is its first line, then LF CR, the system's text, and a closing CR LF. With LF
        // CR at 10 and a report of 20 characters, the text is the 6 characters from 12 to 17.
        const std::size_t start = report.find("\n\r");
        ASSERT_NE(start, std::string::npos) << report;
        // There must be four characters at least from the LF CR on, so the length below cannot
        // wrap.
        ASSERT_GE(report.size(), start + 4) << report;
        EXPECT_EQ(report.substr(report.size() - 2), "\r\n") << report;
        // The system's own text for the code, as the platform gives it.
        const std::string shown = report.substr(start + 2, report.size() - start - 4);
        char* text = nullptr;
        // The first two reports carry the code of the missing folder, and the last two carry the 0
        // set before them.
        const DWORD code = i < 2 ? ERROR_PATH_NOT_FOUND : 0;
        NativePlatform().FormatMessageA(code, 80, &text);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(shown, text) << "report " << i;
        NativePlatform().LocalFree(text);
    }
}

}  // namespace
