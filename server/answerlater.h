// --world: the answers of commands that failed at once (no link, or the cap on commands waiting), given from
// the loop and never inside the call that sent the command: the code that sent one may be in the middle of
// something its callback ends (a connection it still uses).
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "reply.h"

struct event;
struct event_base;

struct AnswerLater {
    std::vector<std::pair<ReplyFn, std::string_view>> due;  // with the text of its Answer::None (a constant)
    event* ev{};
};

void openanswerlater(AnswerLater& a, event_base* eb);

// `done` (nothing when empty) gets Answer::None with `why` from the loop, soon.
void answerlater(AnswerLater& a, ReplyFn&& done, std::string_view why);

// Gives every answer due now; one that a callback makes meanwhile waits for the next turn.
void giveanswers(AnswerLater& a);

// Gives what is left, until nothing is (nobody waits for them any more, but their callbacks may hold what
// they own), and frees the event.
void closeanswerlater(AnswerLater& a);
