/*
 * Failed replies queue in `due` until a manually activated event hands them out from the loop.
 */
#include "answerlater.h"

#include <event2/event.h>

namespace {
void ondue(evutil_socket_t, short, void* ptr) { giveanswers(*static_cast<AnswerLater*>(ptr)); }
}  // namespace

// The event keeps the address of `a`, which must not move until closed.
void openanswerlater(AnswerLater& a, event_base* eb) { a.ev = event_new(eb, -1, 0, ondue, &a); }

void answerlater(AnswerLater& a, ReplyFn&& done, std::string_view why) {
    if (!done) return;
    a.due.emplace_back(std::move(done), why);
    event_active(a.ev, EV_TIMEOUT, 0);
}

void giveanswers(AnswerLater& a) {
    std::vector<std::pair<ReplyFn, std::string_view>> now;
    // A callback may call answerlater, and growing `due` during the loop would invalidate its
    // iterators.
    now.swap(a.due);
    for (auto& [done, why] : now) done(Reply{Answer::None, why, 0});
}

void closeanswerlater(AnswerLater& a) {
    while (!a.due.empty()) giveanswers(a);
    // Freed only after draining, since those callbacks can still activate it.
    if (a.ev != nullptr) event_free(a.ev);
    a.ev = nullptr;
}
