// Keeps the texts of the driver's message boxes, in order, for the life of
// the object; nothing is shown and nothing waits.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Platform.h"

class BoxRecorder {
public:
    BoxRecorder()
        : m_previous(morvane::SetMessageBoxHook([this](const char* text, const char* caption) {
              texts.emplace_back(text);
              captions.emplace_back(caption);
              return 1;
          })) {}
    ~BoxRecorder() { morvane::SetMessageBoxHook(std::move(m_previous)); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    std::string All() const {
        std::string all;
        for (const auto& t : texts) all += t;
        return all;
    }

    std::vector<std::string> texts;
    std::vector<std::string> captions;

private:
    morvane::MessageBoxHook m_previous;
};
