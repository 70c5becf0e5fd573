// One read of a connection without the kernel: for the unit tests' socket pairs and the fuzz targets'
// socketless connections alike.
#pragma once

#include <event2/buffer.h>
#include <event2/bufferevent.h>

#include <cstddef>

#include "connevents.h"
#include "state.h"

// Puts n bytes into the server's input buffer and runs the read callback once, exactly as the socket would
// deliver them in one read. False when libevent refused the bytes; the callback runs all the same.
inline bool feed(ServerState& sest, bufferevent* bev, const void* data, size_t n) {
    // A socket bufferevent keeps the end of its input frozen outside its own reads: adding would fail.
    evbuffer* input = bufferevent_get_input(bev);
    evbuffer_unfreeze(input, 0);
    const bool added = evbuffer_add(input, data, n) == 0;
    evbuffer_freeze(input, 0);
    onsocketread(bev, &sest);
    return added;
}
