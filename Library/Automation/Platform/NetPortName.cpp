/*
 * Sorts a port name into local, network or malformed by its shape alone, without any lookup. A
 * name is only taken for a network endpoint when it begins with a scheme and "://"; then the
 * scheme must be socket or rfc2217, the host a bracketed IPv6 literal or a plain name or IPv4
 * address, and the port 1 to 65535 with nothing after it. Each refusal carries a message saying
 * what was wrong.
 */
#include "NetPortName.h"

#include <cctype>

namespace morvane {

namespace {

bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Compares case-insensitively, so SOCKET and Socket both match "socket".
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A host name (letters, digits, '-', '_', '.') or an IPv4 address; the
// resolver decides whether it exists.
bool IsHostName(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host)
        if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

// Hex digits, colons and dots (an embedded IPv4 tail), and a zone after
// '%' (fe80::1%eth0).
bool IsIpv6Literal(std::string_view host) {
    const auto zone = host.find('%');
    const std::string_view address = host.substr(0, zone);
    // Without a colon the text is no IPv6 literal; a zone name takes the same characters as a host
    // name.
    if (address.find(':') == std::string_view::npos) return false;
    for (char c : address)
        if (!IsHexDigit(c) && c != ':' && c != '.') return false;
    if (zone != std::string_view::npos) {
        const std::string_view name = host.substr(zone + 1);
        if (name.empty()) return false;
        for (char c : name)
            if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

ParsedPortName Malformed(std::string problem) {
    ParsedPortName p;
    p.kind = ParsedPortName::Kind::Malformed;
    p.problem = std::move(problem);
    return p;
}

}  // namespace

ParsedPortName ParsePortName(std::string_view name) {
    // SCHEME "://": a letter, then letters, digits, '+', '-' or '.'.
    std::size_t i = 0;
    while (i < name.size() &&
           (IsAlpha(name[i]) || (i > 0 && (IsDigit(name[i]) || name[i] == '+' || name[i] == '-' || name[i] == '.'))))
        ++i;
    // No scheme followed by "://" means a local name: "/dev/ttyUSB0" stops at i == 0, and "COM3"
    // reaches i == 4 but no "://" follows.
    if (i == 0 || name.substr(i, 3) != "://") return ParsedPortName{};

    ParsedPortName p;
    const std::string_view scheme = name.substr(0, i);
    if (EqualsNoCase(scheme, "socket"))
        p.endpoint.scheme = NetScheme::Socket;
    else if (EqualsNoCase(scheme, "rfc2217"))
        p.endpoint.scheme = NetScheme::Rfc2217;
    else
        return Malformed("unknown kind of port \"" + std::string(scheme) + "://\" (socket:// or rfc2217://)");

    std::string_view rest = name.substr(i + 3);
    std::string_view host;
    // For "[fe80::1%eth0]:7000" the host is "fe80::1%eth0" and rest becomes ":7000".
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return Malformed("an IPv6 address without its closing ']'");
        host = rest.substr(1, close - 1);
        if (!IsIpv6Literal(host)) return Malformed("not an IPv6 address in the brackets");
        rest = rest.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return Malformed("no ':PORT' after the address");
    } else {
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) return Malformed("no ':PORT' after the host");
        host = rest.substr(0, colon);
        if (host.empty()) return Malformed("no host");
        if (!IsHostName(host)) return Malformed("not a host name or address (an IPv6 address goes in brackets)");
        // Both branches leave rest starting with the colon, so one remove_prefix drops it.
        rest = rest.substr(colon);
    }
    rest.remove_prefix(1);  // the ':'

    if (rest.empty()) return Malformed("no port number");
    // More than five characters cannot be a valid port, which also keeps the sum at most 99999
    // before the range check.
    if (rest.size() > 5) return Malformed("not a port number from 1 to 65535");
    unsigned port = 0;
    for (char c : rest) {
        if (!IsDigit(c)) return Malformed("not a port number from 1 to 65535");
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    // For example ":0" and ":65536" are refused here, while ":080" passes as 80.
    if (port < 1 || port > 65535) return Malformed("not a port number from 1 to 65535");

    p.kind = ParsedPortName::Kind::Network;
    p.endpoint.host = std::string(host);
    p.endpoint.port = static_cast<std::uint16_t>(port);
    return p;
}

// Matched by prefix and case-sensitively, unlike the scheme test in ParsePortName.
bool IsServedChainName(std::string_view name) { return name.starts_with("mqtt://") || name.starts_with("mqtts://"); }

}  // namespace morvane
