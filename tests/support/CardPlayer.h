// Plays the card chain on a thread: waits for each frame the host sends and
// answers it with the bytes the script gives for it.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "PtyLine.h"

class CardPlayer {
public:
    using Script = std::function<Bytes(const Bytes& frame)>;
    CardPlayer(PtyLine& line, Script script, int frames = 1);
    ~CardPlayer();  // joins
    CardPlayer(const CardPlayer&) = delete;
    CardPlayer& operator=(const CardPlayer&) = delete;
    std::vector<Bytes> Received() const;
    // When the last answer was on the line, for timing from that event
    // rather than from the player's start; waits until the player is done.
    std::chrono::steady_clock::time_point LastAnswerAt();

private:
    struct State;
    State* m_state;
};
