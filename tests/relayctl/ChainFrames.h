// What the simulated chain heard from relayctl, for the tests that run it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "CardChain.h"

// Frames the chain received from the host, as "CC AA DD SS".
inline std::vector<std::string> HostFrames(const morvane::sim::CardChain& chain) {
    std::vector<std::string> frames;
    for (const auto& entry : chain.Log()) {
        if (!entry.fromHost) continue;
        std::string hex;
        for (auto b : entry.bytes) {
            char text[4];
            std::snprintf(text, sizeof text, hex.empty() ? "%02X" : " %02X", b);
            hex += text;
        }
        frames.push_back(hex);
    }
    return frames;
}
