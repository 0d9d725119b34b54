// Port names that reach a serial line on another machine, in the forms
// python3-serial users already write:
//   socket://HOST:PORT    raw TCP; the server's own configuration sets the line
//   rfc2217://HOST:PORT   Telnet with Com Port Control; we set the line
// HOST is a name, an IPv4 address or an IPv6 address in brackets
// ([::1]:7000); PORT is 1 to 65535. Nothing may follow the port. Any other
// name is a local device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvane {

enum class NetScheme { Socket, Rfc2217 };

struct NetEndpoint {
    NetScheme scheme = NetScheme::Socket;
    std::string host;  // without the brackets of an IPv6 address
    std::uint16_t port = 0;
};

struct ParsedPortName {
    enum class Kind {
        Local,      // a device path or a COM name
        Network,    // `endpoint` holds it
        Malformed,  // looks like SCHEME://..., but is no endpoint we reach
    };
    Kind kind = Kind::Local;
    NetEndpoint endpoint;
    std::string problem;  // why a malformed name is one
};

ParsedPortName ParsePortName(std::string_view name);

// mqtt://... and mqtts://...: a chain that morvaned serves, not a line this
// driver opens. ParsePortName takes such a name for malformed; the parts that
// reach served chains judge the rest of it themselves.
bool IsServedChainName(std::string_view name);

}  // namespace morvane
