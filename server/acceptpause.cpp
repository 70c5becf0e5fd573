#include "acceptpause.h"

#include <event2/event.h>

#include <cerrno>
#include <map>

#include "state.h"

bool lackofresources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The pauses under way, by listener: at most one each, as a paused listener reports no errors.
static std::map<evconnlistener*, event*> pauses;

static void resume(evutil_socket_t, short, void* ptr) {
    auto* listener = static_cast<evconnlistener*>(ptr);
    forgetpause(listener);
    evconnlistener_enable(listener);
}

void pauseaccepting(evconnlistener* listener) {
    evconnlistener_disable(listener);
    forgetpause(listener);
    event* ev = evtimer_new(evconnlistener_get_base(listener), resume, listener);
    if (ev == nullptr) return;  // stays off: better than a listener that spins the loop
    pauses[listener] = ev;
    const timeval pause{ACCEPT_PAUSE_S, 0};
    evtimer_add(ev, &pause);
}

void forgetpause(evconnlistener* listener) {
    const auto it = pauses.find(listener);
    if (it == pauses.end()) return;
    event_free(it->second);
    pauses.erase(it);
}
