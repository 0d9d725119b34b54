// The port-name parser over any text: what reaches --port, the dialog's port
// box and CRelayCard::Init. A name is a network port exactly when it starts
// with a scheme and "://"; one taken as a network port must be the endpoint
// written out and nothing else, its host a plain string the resolver can be
// handed (no byte that would cut or bend it), and the endpoint written the
// usual way must parse back to itself.
//
// Input: the name, every byte of it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "NetPortName.h"

namespace {

using morvane::NetEndpoint;
using morvane::NetScheme;
using morvane::ParsedPortName;

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(std::string_view s) {
    std::string l(s);
    for (char& c : l) c = Lower(c);
    return l;
}

// The scheme before the first "://", when the text before it is one: a
// letter, then letters, digits, '+', '-' and '.'.
bool HasScheme(std::string_view name, std::string_view& scheme) {
    const auto at = name.find("://");
    if (at == std::string_view::npos || at == 0 || !Letter(name[0])) return false;
    for (char c : name.substr(0, at))
        if (!Letter(c) && !Digit(c) && c != '+' && c != '-' && c != '.') return false;
    scheme = name.substr(0, at);
    return true;
}

std::string HostPart(const NetEndpoint& e) {
    return e.host.find(':') == std::string::npos ? e.host : "[" + e.host + "]";
}

std::string Written(const NetEndpoint& e) {
    return std::string(e.scheme == NetScheme::Socket ? "socket" : "rfc2217") + "://" + HostPart(e) + ":" +
           std::to_string(e.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const ParsedPortName parsed = morvane::ParsePortName(name);

    std::string_view scheme;
    const bool schemed = HasScheme(name, scheme);
    FUZZ_CHECK((parsed.kind != ParsedPortName::Kind::Local) == schemed,
               std::string(schemed ? "a name with a scheme taken as a local device"
                                   : "a name without a scheme taken as a network port"));
    if (parsed.kind == ParsedPortName::Kind::Local) return 0;
    if (parsed.kind == ParsedPortName::Kind::Malformed) {
        FUZZ_CHECK(!parsed.problem.empty(), "a malformed name without the reason");
        return 0;
    }

    const NetEndpoint& e = parsed.endpoint;
    const std::string lowerScheme = Lowered(scheme);
    FUZZ_CHECK((lowerScheme == "socket" && e.scheme == NetScheme::Socket) ||
                   (lowerScheme == "rfc2217" && e.scheme == NetScheme::Rfc2217),
               "scheme '" + std::string(scheme) + "' gave the other kind of port");
    FUZZ_CHECK(!e.host.empty(), "a network port without a host");
    FUZZ_CHECK(e.port >= 1, "port 0 taken");
    for (char c : e.host) {
        const bool plain = Letter(c) || Digit(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%';
        FUZZ_CHECK(plain, "host holds byte " + std::to_string(static_cast<unsigned char>(c)));
    }

    // Nothing dropped, nothing after the port: the rest of the name is the
    // host as written, ':' and the port's digits (leading zeros allowed).
    const std::string_view rest = name.substr(scheme.size() + 3);
    const std::string host = HostPart(e) + ":";
    FUZZ_CHECK(rest.substr(0, host.size()) == host, "the host was not the name's: '" + e.host + "'");
    const std::string_view digits = rest.substr(host.size());
    FUZZ_CHECK(!digits.empty() && digits.size() <= 5, "port written with " + std::to_string(digits.size()) + " digits");
    unsigned port = 0;
    for (char c : digits) {
        FUZZ_CHECK(Digit(c), "a port with more than its digits after it");
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    FUZZ_CHECK(port == e.port, "port " + std::to_string(e.port) + " from the digits of " + std::to_string(port));

    const std::string again = Written(e);
    const ParsedPortName back = morvane::ParsePortName(again);
    FUZZ_CHECK(back.kind == ParsedPortName::Kind::Network && back.endpoint.scheme == e.scheme &&
                   back.endpoint.host == e.host && back.endpoint.port == e.port,
               "'" + again + "' does not parse back to the endpoint it was written from");
    return 0;
}
