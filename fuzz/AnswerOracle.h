// Which answer frames the driver must accept after a command, written out
// row by row from the acceptance table on its own, so that the answer check
// can be judged against something that does not share its code.
#pragma once

#include <string>

#include "RelayCard.h"

struct AnswerVerdict {
    bool accepted = false;
    std::string refusal;       // the report text when refused
    bool setsHighest = false;  // an accepted SETUP answer
    BYTE highest = 0;          // the highest card address it sets
};

AnswerVerdict JudgeAnswer(const RelayFrame& sent, const RelayFrame& received);

// Checks the oracle on answers whose verdict is known by heart; a finding
// when it disagrees, so that a slip in the oracle cannot pass as a pass.
void CheckOracleOnKnownAnswers();
