#include "acceptpause.h"

#include <event2/event.h>

#include <cerrno>

#include "state.h"

bool lackofresources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

static void resume(evutil_socket_t, short, void* listener) { evconnlistener_enable(static_cast<evconnlistener*>(listener)); }

void pauseaccepting(evconnlistener* listener) {
    evconnlistener_disable(listener);
    const timeval pause{ACCEPT_PAUSE_S, 0};
    event_base_once(evconnlistener_get_base(listener), -1, EV_TIMEOUT, resume, listener, &pause);
}
