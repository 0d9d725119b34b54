// relayctl on a chain that morvaned serves: --port mqtt://BROKER[:PORT]/CHAIN
// sends each command line to the service and prints its answer as a local
// run would print it.
#pragma once

#include "CommandLine.h"
#include "ServiceLink.h"

namespace relayctl {

// Runs `inv` (one command, or a batch from its source) on the service and
// returns relayctl's exit status.
int RunOnService(const Invocation& inv);

}  // namespace relayctl
