// A real ser2net (the Debian package) serving one line, for the tests of
// ports on another machine and of ports shared with other programs. It gets
// a configuration of its own on free TCP ports: a raw accepter for
// socket:// clients and a Telnet accepter with RFC 2217 for rfc2217://
// clients, both on the same line. ser2net opens the line through a link in
// a directory of its own, as users name ports through by-id links; so its
// UUCP lock file is named after that link.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>

namespace testsupport {

class Ser2netServer {
public:
    struct Options {
        std::string device;                       // the line to serve (a pseudo-terminal)
        std::string rawSettings = "19200n81";     // the line as ser2net sets it for a socket:// client
        std::string telnetSettings = "9600n81";   // and for an rfc2217:// client, before it sets its own
        std::string listenAddress = "127.0.0.1";  // "::1" for IPv6
        bool uucpLocks = true;                    // false: ser2net -u
        // ser2net's own default: it holds what the line brings for the time
        // of two characters (at least 1 ms) before passing it on.
        bool chardelay = true;
    };

    explicit Ser2netServer(Options options);
    ~Ser2netServer();  // stops ser2net and removes its files
    Ser2netServer(const Ser2netServer&) = delete;
    Ser2netServer& operator=(const Ser2netServer&) = delete;

    // Where ser2net is installed; empty when it is not.
    static std::string Program();

    // Writes the configuration, starts `ser2net -n -c FILE -P FILE` and waits
    // until both ports listen. False, with Error(), when it cannot.
    bool Start();
    // Starts it again after Stop or Kill, on the same ports, as a service
    // manager restarts it.
    bool Restart();
    // SIGTERM, as an administrator stops it; SIGKILL when it does not end.
    void Stop();
    // SIGKILL: a crash, which leaves ser2net's lock file behind.
    void Kill();
    bool Running();
    // The ser2net started last, whether it still runs or not.
    pid_t Pid() const { return m_lastPid; }

    std::string SocketName() const { return "socket://" + HostPart() + ":" + std::to_string(m_rawPort); }
    std::string Rfc2217Name() const { return "rfc2217://" + HostPart() + ":" + std::to_string(m_telnetPort); }
    int RawPort() const { return m_rawPort; }
    int TelnetPort() const { return m_telnetPort; }
    // The link ser2net opens the line by.
    const std::string& LinePath() const { return m_link; }
    // The lock file ser2net makes for the line while a client is connected.
    std::string LockFilePath() const;

    // True while ser2net has the line open: it opens the line for a client
    // and closes it only a moment after the client has gone.
    bool HoldsLine() const;
    bool WaitHoldsLine(bool held, std::chrono::milliseconds timeout) const;

    std::string Error() const { return m_error; }
    // What ser2net wrote on its standard output and error.
    std::string Log() const;

private:
    std::string HostPart() const;
    bool StartOnce(bool samePorts);
    bool Listening(int port) const;

    Options m_options;
    std::string m_dir;
    std::string m_link;
    std::string m_config;
    std::string m_pidFile;
    std::string m_logFile;
    pid_t m_pid = -1;
    pid_t m_lastPid = -1;  // the last ser2net started, running or not
    int m_rawPort = 0;
    int m_telnetPort = 0;
    std::string m_error;
};

}  // namespace testsupport
