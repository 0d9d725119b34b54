// relayctl on a chain that morvaned serves: --port mqtt://BROKER[:PORT]/CHAIN
// sends each command line to the service and prints its answer as a local
// run would print it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "CommandLine.h"

namespace relayctl {

// mqtt://HOST[:PORT]/[PREFIX/]CHAIN or mqtts://...; PREFIX defaults to morvane.
struct MqttPort {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string prefix = "morvane";
    std::string chain;
    std::string broker;  // HOST[:PORT] as given, for messages
};

bool IsMqttPort(std::string_view port);
// Nullopt and the reason in `why` for a name that is not of that form.
std::optional<MqttPort> ParseMqttPort(std::string_view port, std::string* why);

// Runs `inv` (one command, or a batch from its source) on the service and
// returns relayctl's exit status.
int RunOnService(const Invocation& inv);

}  // namespace relayctl
