/*
 * Answers the host's frames on a background thread: it reads up to `frames` four-byte frames from
 * the PtyLine's master side, records each under the mutex, and writes back whatever the script
 * returns. Received may copy the record at any time. LastAnswerAt and the destructor both join the
 * thread first.
 */
#include "CardPlayer.h"

#include <mutex>
#include <thread>

struct CardPlayer::State {
    PtyLine& line;
    Script script;
    int frames;
    mutable std::mutex mutex;
    std::vector<Bytes> received;
    std::chrono::steady_clock::time_point lastAnswer;
    std::thread thread;
};

CardPlayer::CardPlayer(PtyLine& line, Script script, int frames)
    : m_state(new State{line, std::move(script), frames, {}, {}, {}, {}}) {
    m_state->thread = std::thread([s = m_state] {
        for (int i = 0; i < s->frames; ++i) {
            Bytes frame = s->line.Read(4, std::chrono::milliseconds(3000));
            // A short frame, such as one with no byte for three seconds, ends the thread early.
            if (frame.size() != 4) return;
            {
                std::lock_guard lock(s->mutex);
                s->received.push_back(frame);
            }
            Bytes answer = s->script(frame);
            // An empty answer writes nothing and leaves lastAnswer unchanged.
            if (answer.empty()) continue;
            s->line.Write(answer);
            std::lock_guard lock(s->mutex);
            s->lastAnswer = std::chrono::steady_clock::now();
        }
    });
}

CardPlayer::~CardPlayer() {
    if (m_state->thread.joinable()) m_state->thread.join();
    delete m_state;
}

std::vector<Bytes> CardPlayer::Received() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->received;
}

std::chrono::steady_clock::time_point CardPlayer::LastAnswerAt() {
    // The driver may have an answer before the player has noted its time.
    if (m_state->thread.joinable()) m_state->thread.join();
    return m_state->lastAnswer;
}
