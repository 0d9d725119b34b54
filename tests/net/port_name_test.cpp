// Port names for lines on other machines, and the Telnet stream that
// rfc2217:// ports speak, as pure functions: every form of name and every
// split of a command across reads, which a real server rarely produces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetPortName.h"
#include "TelnetCodec.h"

namespace {

using morvane::NetScheme;
using morvane::ParsedPortName;
using morvane::ParsePortName;
using Kind = ParsedPortName::Kind;
using Bytes = std::vector<std::uint8_t>;

// One network name that must parse: the expected scheme, the host as it comes out (brackets of an
// IPv6 literal stripped) and the port as a number.
struct GoodName {
    const char* name;
    NetScheme scheme;
    const char* host;
    int port;
};

// The cases show that the scheme is matched in any case ("RFC2217", "Socket") and that a zone
// after '%' stays part of the host. They also show that 65535 is still accepted and that leading
// zeros are read away, so "00080" gives 80.
TEST(PortName, NetworkFormsGiveSchemeHostAndPort) {
    const GoodName cases[] = {
        {"socket://127.0.0.1:7000", NetScheme::Socket, "127.0.0.1", 7000},
        {"rfc2217://127.0.0.1:7000", NetScheme::Rfc2217, "127.0.0.1", 7000},
        {"RFC2217://Lab-Rack_3.example.org:1", NetScheme::Rfc2217, "Lab-Rack_3.example.org", 1},
        {"Socket://localhost:65535", NetScheme::Socket, "localhost", 65535},
        {"rfc2217://[::1]:7000", NetScheme::Rfc2217, "::1", 7000},
        {"socket://[fe80::1%eth0]:2001", NetScheme::Socket, "fe80::1%eth0", 2001},
        {"socket://[::ffff:192.0.2.1]:80", NetScheme::Socket, "::ffff:192.0.2.1", 80},
        {"socket://host:00080", NetScheme::Socket, "host", 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedPortName p = ParsePortName(c.name);
        // ASSERT rather than EXPECT: on a wrong kind the endpoint fields mean nothing, and
        // streaming `problem` shows the parser's reason.
        ASSERT_EQ(p.kind, Kind::Network) << p.problem;
        EXPECT_EQ(p.endpoint.scheme, c.scheme);
        EXPECT_EQ(p.endpoint.host, c.host);
        EXPECT_EQ(p.endpoint.port, c.port);
    }
}

TEST(PortName, LocalNamesStayLocal) {
    for (const char* name : {"COM1", "com12", "/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI:port0", "relays",
                             "./socket:7000", "/tmp/rfc2217://x", "", "socket:/host:7000", "1abc://host:1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ParsePortName(name).kind, Kind::Local);
    }
}

TEST(PortName, MalformedNetworkNamesSayWhy) {
    const char* cases[] = {
        "socket://",                            // nothing
        "socket://host",                        // no port
        "socket://host:",                       // empty port
        "socket://:7000",                       // no host
        "socket://host:0",                      // port 0
        "socket://host:65536",                  // too large
        "socket://host:123456",                 // too long
        "socket://host:70a0",                   // not a number
        "socket://host:-1",                     // sign
        "socket://host:+80",                    // sign
        "socket://host:7000/",                  // a path
        "rfc2217://host:7000?ign_set_control",  // python3-serial's options are not ours
        "socket://::1:7000",                    // IPv6 without brackets
        "socket://[::1]",                       // no port after the brackets
        "socket://[::1]7000",                   // no colon
        "socket://[::1:7000",                   // no closing bracket
        "socket://[]:7000",                     // empty brackets
        "socket://[localhost]:7000",            // a name in brackets
        "socket://[fe80::1%]:7000",             // empty zone
        "socket://user@host:7000",              // a user
        "socket://ho st:7000",                  // a blank
        "socket://host/x:7000",                 // a slash
        "telnet://host:23",                     // another kind of port
        "loop://",                              // python3-serial's loopback
    };
    for (const char* name : cases) {
        SCOPED_TRACE(name);
        const ParsedPortName p = ParsePortName(name);
        EXPECT_EQ(p.kind, Kind::Malformed);
        EXPECT_FALSE(p.problem.empty());
    }
    // A host of 254 characters is too long, even though every character in it is allowed.
    const std::string longHost = "socket://" + std::string(254, 'a') + ":1";
    EXPECT_EQ(ParsePortName(longHost).kind, Kind::Malformed);
}

// Collects what the decoder hands out, in one list, in order.
class Collector : public morvane::telnet::Decoder::Handler {
public:
    // Every event ends in a space, so a list can be compared as one string. For example, data 7
    // followed by IAC WILL 0 gives "d7 n251,0 ", and subnegotiation 44 with body 1,2 gives
    // "s44:1.2. ".
    std::string events;
    void Data(std::uint8_t b) override { events += "d" + std::to_string(b) + " "; }
    void Negotiation(std::uint8_t verb, std::uint8_t option) override {
        events += "n" + std::to_string(verb) + "," + std::to_string(option) + " ";
    }
    void Subnegotiation(std::uint8_t option, const std::vector<std::uint8_t>& body) override {
        events += "s" + std::to_string(option) + ":";
        for (auto b : body) events += std::to_string(b) + ".";
        events += " ";
    }
};

// The bytes as received, whether the peer has binary transfer on, and the event string the
// Collector must end with.
struct StreamCase {
    const char* what;
    Bytes wire;
    bool peerBinary;
    const char* events;
};

// Every case is fed whole, byte by byte, and cut at every point: a TCP
// segment may end anywhere in a command.
TEST(TelnetDecoder, SeparatesDataFromCommandsHoweverTheStreamIsCut) {
    // Tracing the IAC case: 255 250 44 opens a subnegotiation for option 44, and 101 0 0 is body.
    // The doubled 255 adds one 255 to the body, then 0, and 255 240 closes it, giving
    // "s44:101.0.0.255.0. ". With a peer that is not binary, the NUL after a CR is dropped.
    const StreamCase cases[] = {
        {"plain data", {1, 2, 3}, true, "d1 d2 d3 "},
        {"doubled IAC is one data byte", {0x03, 0xFF, 0xFF, 0x11, 0x13}, true, "d3 d255 d17 d19 "},
        {"negotiation between data", {7, 255, 251, 0, 8}, true, "d7 n251,0 d8 "},
        {"every verb", {255, 251, 3, 255, 252, 1, 255, 253, 44, 255, 254, 0}, true, "n251,3 n252,1 n253,44 n254,0 "},
        {"baud rate answer with an IAC in it",
         {255, 250, 44, 101, 0, 0, 255, 255, 0, 255, 240},
         true,
         "s44:101.0.0.255.0. "},
        {"two-byte commands carry nothing", {255, 241, 1, 255, 242, 255, 249, 2, 255, 246}, true, "d1 d2 "},
        {"a command inside a subnegotiation ends it", {255, 250, 44, 107, 255, 251, 1, 5}, true, "n251,1 d5 "},
        {"CR NUL from a peer that is not binary", {'a', 13, 0, 'b', 13, 10}, false, "d97 d13 d98 d13 d10 "},
        {"CR NUL from a binary peer is data", {13, 0}, true, "d13 d0 "},
        {"CR then IAC from a peer that is not binary", {13, 255, 255}, false, "d13 d255 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cut runs up to and including the size, so both an empty first feed (cut 0) and an empty
        // second feed are covered.
        for (std::size_t cut = 0; cut <= c.wire.size(); ++cut) {
            // A new decoder for every cut, so state left over from one split cannot hide a wrong
            // result in the next.
            morvane::telnet::Decoder decoder;
            decoder.SetPeerBinary(c.peerBinary);
            Collector out;
            decoder.Feed(c.wire.data(), cut, out);
            decoder.Feed(c.wire.data() + cut, c.wire.size() - cut, out);
            EXPECT_EQ(out.events, c.events) << "cut after " << cut << " bytes";
        }
        morvane::telnet::Decoder decoder;
        decoder.SetPeerBinary(c.peerBinary);
        Collector out;
        // Feeding one byte at a time forces the decoder to keep its state across every boundary at
        // once.
        for (std::uint8_t b : c.wire) decoder.Feed(&b, 1, out);
        EXPECT_EQ(out.events, c.events) << "byte by byte";
    }
}

TEST(TelnetDecoder, AnEndlessSubnegotiationIsCutNotHoarded) {
    morvane::telnet::Decoder decoder;
    Collector out;
    Bytes wire{255, 250, 44};
    wire.insert(wire.end(), 100000, 7);
    wire.insert(wire.end(), {255, 240, 9});
    decoder.Feed(wire.data(), wire.size(), out);
    // The 100000-byte body stays as the decoder's state for its whole length. An event string
    // under 768 characters shows the handler never received anything near that size.
    EXPECT_LT(out.events.size(), 256 * 3) << "the body was kept whole";
    // The "d9 " ending shows the decoder still finds IAC SE after the cut and goes back to data.
    EXPECT_EQ(out.events.substr(out.events.size() - 3), "d9 ") << "data after it still comes";
}

// In binary mode only 0xFF is doubled. Outside binary, a NUL is also added after each CR, so 0x0D
// 0x00 goes out as 13 0 0. 0x11 and 0x13 pass through unchanged in both modes.
TEST(TelnetEncoder, DoublesIacAndGuardsCrOnlyOutsideBinary) {
    const Bytes data{0x01, 0xFF, 0x0D, 0x00, 0x11, 0x13};
    EXPECT_EQ(morvane::telnet::EncodeData(data.data(), data.size(), true), (Bytes{1, 255, 255, 13, 0, 17, 19}));
    EXPECT_EQ(morvane::telnet::EncodeData(data.data(), data.size(), false), (Bytes{1, 255, 255, 13, 0, 0, 17, 19}));
    // The subnegotiation is framed as IAC SB option, body, IAC SE, and the 0xFF inside the body is
    // doubled.
    EXPECT_EQ(morvane::telnet::Subnegotiation(44, {1, 0, 0, 0xFF, 0}),
              (Bytes{255, 250, 44, 1, 0, 0, 255, 255, 0, 255, 240}));
}

}  // namespace
