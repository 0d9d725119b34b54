#include "NetPorts.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "Platform.h"
#include "NetPort.h"
#include "Rfc2217Port.h"
#include "Sockets.h"

namespace morvane {

namespace {

BOOL Fail(int code) {
    SetLastError(static_cast<DWORD>(code));
    return 0;
}

struct AddressList {
    addrinfo* head = nullptr;
    ~AddressList() {
        if (head) ::freeaddrinfo(head);
    }
};

// A name lookup can wait on a DNS server for much longer than the connect
// may take, and getaddrinfo has no timeout: it runs on a thread of its own,
// which is left to finish alone when the time is up.
int LookUp(const std::string& host, const std::string& service, const addrinfo& hints, PortClock::time_point deadline,
           AddressList& out) {
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        int rc = 0;
        int systemError = 0;
        addrinfo* head = nullptr;
        ~Lookup() {
            if (head) ::freeaddrinfo(head);
        }
    };
    auto lookup = std::make_shared<Lookup>();
    auto run = [lookup, host, service, hints] {
        addrinfo* head = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &head);
        const int systemError = sockets::LastError();
        std::lock_guard lock(lookup->mutex);
        lookup->rc = rc;
        lookup->systemError = systemError;
        lookup->head = head;
        lookup->finished = true;
        lookup->done.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (...) {
        run();  // no thread to be had: wait as long as the resolver takes
    }
    std::unique_lock lock(lookup->mutex);
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) return sockets::kTimedOut;
    if (lookup->rc != 0) return sockets::ResolverError(lookup->rc, lookup->systemError);
    out.head = lookup->head;
    lookup->head = nullptr;
    return 0;
}

int Resolve(const NetEndpoint& endpoint, PortClock::time_point deadline, AddressList& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    const std::string service = std::to_string(endpoint.port);
    // An address needs no resolver and no thread.
    const int rc = ::getaddrinfo(endpoint.host.c_str(), service.c_str(), &hints, &out.head);
    if (rc == 0) return 0;
    if (rc != EAI_NONAME) return sockets::ResolverError(rc, sockets::LastError());
    hints.ai_flags = AI_NUMERICSERV;
    return LookUp(endpoint.host, service, hints, deadline, out);
}

// Tries each address in turn, each with its share of the time left.
int Connect(const AddressList& addresses, PortClock::time_point deadline, sockets::Descriptor& fd) {
    int left = 0;
    for (const addrinfo* a = addresses.head; a; a = a->ai_next) ++left;
    int error = sockets::kTimedOut;
    for (const addrinfo* a = addresses.head; a; a = a->ai_next, --left) {
        const auto now = PortClock::now();
        if (now >= deadline) return sockets::kTimedOut;
        const auto until = now + (deadline - now) / left;
        error = sockets::Connect(a->ai_family, a->ai_addr, a->ai_addrlen, until, fd);
        if (error == 0) return 0;
    }
    return error;
}

// socket://: the bytes and nothing else. The server's configuration sets the
// line; the settings record is kept so that it reads back as it was written
// and a restore is harmless.
class SocketPort final : public NetPort {
public:
    explicit SocketPort(sockets::Descriptor fd) : NetPort(fd) {
        m_record.fBinary = 1;
        m_record.fDtrControl = DTR_CONTROL_ENABLE;
        m_record.fRtsControl = RTS_CONTROL_ENABLE;
    }

    BOOL GetState(DCB& dcb) override {
        if (m_lost) return Fail(m_lost);
        const DWORD length = dcb.DCBlength;
        dcb = m_record;
        dcb.DCBlength = length;
        return 1;
    }
    BOOL SetState(const DCB& dcb) override {
        if (m_lost) return Fail(m_lost);
        m_record = dcb;
        return 1;
    }
    // Nothing can be taken back from TCP, and the server cannot be asked to
    // purge. Right after a server has restarted, the line still brings what
    // the cards answered to the session before, and the server passes it on
    // a moment after we connect: what arrives is dropped until the line has
    // been quiet for a while.
    BOOL Purge(DWORD flags) override {
        if (m_lost) return Fail(m_lost);
        if (!(flags & PURGE_RXCLEAR)) return 1;
        m_received.clear();
        const int error = Settle();
        return error ? Fail(error) : 1;
    }

private:
    // 0 once kSettleQuiet has passed without a byte, or kSettleLimit after
    // the start whatever comes (a line that never falls quiet is the reads'
    // to judge); the error of a connection that ended meanwhile.
    int Settle() {
        const auto start = PortClock::now();
        auto quietAt = start + kSettleQuiet;
        for (;;) {
            const auto deadline = std::min(quietAt, start + kSettleLimit);
            if (PortClock::now() >= deadline) return 0;
            sockets::Readiness readiness{};
            const int r = sockets::WaitUntil(m_fd, sockets::Direction::In, deadline, readiness);
            if (r < 0 && sockets::LastError() != sockets::kInterrupted) return sockets::LastError();
            if (r <= 0) continue;
            std::size_t taken = 0;
            const int error = TakeArrived(taken);
            m_received.clear();
            if (error) return error;
            if (taken > 0) quietAt = PortClock::now() + kSettleQuiet;
        }
    }

    DCB m_record;
};

}  // namespace

std::unique_ptr<PortBackend> OpenNetPort(const NetEndpoint& endpoint) {
    const auto deadline = PortClock::now() + kConnectLimit;
    AddressList addresses;
    sockets::Descriptor fd{};
    int error = sockets::Start();
    if (error == 0) error = Resolve(endpoint, deadline, addresses);
    if (error == 0) error = Connect(addresses, deadline, fd);
    if (error != 0) {
        Fail(error);
        return nullptr;
    }
    if (endpoint.scheme == NetScheme::Socket) return std::make_unique<SocketPort>(fd);
    auto port = std::make_unique<Rfc2217Port>(fd, kAnswerLimit);
    error = port->Negotiate();
    if (error != 0) {
        port->Close();
        Fail(error);
        return nullptr;
    }
    return port;
}

}  // namespace morvane
