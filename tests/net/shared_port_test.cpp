// A line shared with a real ser2net by the UUCP lock convention, both ways:
// a line ser2net holds is refused, a line we hold makes ser2net refuse its
// client, and the lock a killed ser2net left behind is taken over. ser2net
// keeps its locks in /var/lock and nowhere else, so these tests use it too;
// every file they make there is gone when they end.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "NetTestSupport.h"

namespace {

using namespace nettest;

int ConnectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the server sends until it closes the connection or `timeout` ends
// (`closed` then false), or until `enough` bytes have come.
std::string ReadFrom(int fd, std::chrono::milliseconds timeout, bool& closed, std::size_t enough = SIZE_MAX) {
    std::string got;
    closed = false;
    const auto deadline = Clock::now() + timeout;
    while (got.size() < enough && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Polls in 20 ms slices so the deadline is checked often; a slice with no data, or a
        // failed poll, only loops again.
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero from recv is the server's close, and an error is counted as a close too, so the
        // loop stops on a dead socket.
        if (n <= 0) {
            closed = true;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// A UUCP lock file holds its owner's pid as decimal text, possibly padded with spaces, which
// operator>> skips; when the file cannot be opened the extraction leaves pid alone and -1 is
// returned.
long LockOwner(const std::string& path) {
    std::ifstream in(path);
    long pid = -1;
    in >> pid;
    return pid;
}

// lstat rather than stat, so a lock path that is a symlink counts as present even when it points
// nowhere.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

class SharedLine : public ServedChain {
protected:
    // Skipped when this process cannot write /var/lock, since no lock could be taken there by
    // either side.
    void SetUp() override {
        if (::access("/var/lock", W_OK) != 0)
            GTEST_SKIP() << "/var/lock is not writable here: no lock can be shared with ser2net";
        // The lock directory ser2net uses, which is ours by default.
        if (const char* dir = std::getenv("MORVANE_LOCK_DIR")) saved = dir;
        ::unsetenv("MORVANE_LOCK_DIR");
        // The override is saved and cleared before the base fixture's SetUp, so everything that
        // SetUp starts already runs without it.
        ServedChain::SetUp();
    }
    void TearDown() override {
        if (!saved.empty()) ::setenv("MORVANE_LOCK_DIR", saved.c_str(), 1);
        if (client >= 0) ::close(client);
        if (server) {
            // Fails only when a lock is left that names this test process; ser2net's own lock, or
            // one left by a killed ser2net, is not counted.
            EXPECT_FALSE(Exists(server->LockFilePath()) && LockOwner(server->LockFilePath()) == ::getpid())
                << "a lock of ours was left in /var/lock";
        }
        ServedChain::TearDown();
    }

    std::string saved;
    // Socket to ser2net's TCP port, -1 when none is open; TearDown closes whatever a test leaves
    // here.
    int client = -1;
};

TEST_F(SharedLine, ALineTheServerHoldsIsRefusedUntouched) {
    client = ConnectTo(server->RawPort());
    ASSERT_GE(client, 0);
    // A connected client is what makes ser2net open and lock the line, so the test waits for that
    // before reading the lock file.
    ASSERT_TRUE(server->WaitHoldsLine(true, 3s));
    ASSERT_EQ(LockOwner(server->LockFilePath()), server->Pid()) << "ser2net locks the line by the link's name";
    ASSERT_TRUE(chain->WaitIdle(2s));
    chain->ClearLog();
    // The idle wait, the cleared log and the saved termios make any frame or setting change caused
    // by the refused Init visible to the checks below.
    const termios before = LineSettings(chain->SlavePath());
    {
        CRelayCard card;
        // Init returns 0 for the refused line, and exactly one report, from the open step, carries
        // EBUSY.
        EXPECT_EQ(card.Init(server->LinePath().c_str()), 0);
        ASSERT_EQ(platform.Reports(), Reports{"CRelayCard::Init : CreateFile"});
        EXPECT_EQ(CodeOf(platform.BoxTexts()[0]), EBUSY);
        platform.events.clear();
    }
    // Cleared again after the card is destroyed, so whatever its destructor reports is not
    // checked.
    platform.events.clear();
    EXPECT_FALSE(chain->WaitForLog(1, 300ms)) << "something was written to the line";
    EXPECT_TRUE(SameLine(LineSettings(chain->SlavePath()), before));
    EXPECT_EQ(LockOwner(server->LockFilePath()), server->Pid()) << "ser2net's lock was touched";
}

TEST_F(SharedLine, ALineWeHoldMakesTheServerRefuseItsClient) {
    {
        CRelayCard card;
        ASSERT_EQ(card.Init(server->LinePath().c_str()), 1);
        EXPECT_EQ(card.GetMaxAddress(), 3);
        // While the card is open the lock file names this process, which is what ser2net reads
        // under the UUCP convention.
        EXPECT_EQ(LockOwner(server->LockFilePath()), ::getpid());
        ASSERT_TRUE(chain->WaitIdle(2s));
        chain->ClearLog();

        client = ConnectTo(server->RawPort());
        ASSERT_GE(client, 0);
        const Bytes setup{1, 1, 0, 0};
        ::send(client, setup.data(), setup.size(), MSG_NOSIGNAL);
        bool closed = false;
        // ser2net is expected to answer the client with an "in use" message and close it, without
        // taking the line.
        const std::string said = ReadFrom(client, 3s, closed);
        EXPECT_TRUE(closed) << "ser2net kept its client";
        EXPECT_NE(said.find("in use"), std::string::npos) << said;
        EXPECT_FALSE(server->HoldsLine());
        EXPECT_FALSE(chain->WaitForLog(1, 200ms)) << "the client's bytes reached the line";
        ::close(client);
        client = -1;
        EXPECT_EQ(card.Release(), 1);
    }
    EXPECT_FALSE(Exists(server->LockFilePath())) << "our lock stayed after the port was given back";

    // Given back, the line is ser2net's to serve.
    client = ConnectTo(server->RawPort());
    ASSERT_GE(client, 0);
    const Bytes setup{1, 1, 0, 0};
    ::send(client, setup.data(), setup.size(), MSG_NOSIGNAL);
    bool closed = false;
    // At most 16 bytes are awaited so the read returns once answers come instead of running the
    // full 3 s; one 4-byte frame is the least the check accepts.
    const std::string answers = ReadFrom(client, 3s, closed, 16);
    ASSERT_GE(answers.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(answers[0]), 0xFE) << "the first card's SETUP answer";
    EXPECT_EQ(platform.Reports(), Reports{});
}

TEST_F(SharedLine, TheLockOfAKilledServerIsTakenOver) {
    client = ConnectTo(server->RawPort());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(server->WaitHoldsLine(true, 3s));
    // Killing ser2net leaves its lock naming a pid whose process is gone; Init is expected to
    // replace it with this process's pid.
    const pid_t dead = server->Pid();
    server->Kill();
    ::close(client);
    client = -1;
    ASSERT_EQ(LockOwner(server->LockFilePath()), dead) << "ser2net's lock stays after a crash";
    {
        CRelayCard card;
        EXPECT_EQ(card.Init(server->LinePath().c_str()), 1);
        EXPECT_EQ(card.GetMaxAddress(), 3);
        EXPECT_EQ(LockOwner(server->LockFilePath()), ::getpid());
    }
    // The card is destroyed without Release here, and its lock must still be gone afterwards.
    EXPECT_FALSE(Exists(server->LockFilePath()));
    EXPECT_EQ(platform.Reports(), Reports{});
}

}  // namespace
