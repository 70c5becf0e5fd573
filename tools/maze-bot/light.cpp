#include "light.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "load.h"
#include "proto.h"
#include "session.h"

namespace {
// Bytes read at a time: a few frames' headers and whatever payload lies between them. What is left of a
// payload beyond them is dropped in the kernel (MSG_TRUNC), uncopied.
constexpr size_t CHUNK = 2048;
// What MSG_TRUNC is given to drop at most at a time. The kernel writes nothing there, but the call names a
// buffer of that size all the same, as a checker of memory takes the call to write it.
constexpr size_t DROP = 1 << 16;
uint8_t dropped[DROP];

void counttext(Bot& b, uint64_t len, size_t hl, double t) {
    if (countview(b, size_t(len), t)) b.app->bytes += hl + len;
}

// Takes n bytes of the stream: header bytes are gathered until a header is whole, payload bytes are passed
// over. False when the bot failed (and is closed).
bool take(Bot& b, const uint8_t* p, size_t n, double t) {
    while (n > 0) {
        if (b.lightskip > 0) {
            const size_t k = size_t(std::min<uint64_t>(b.lightskip, n));
            b.lightskip -= k;
            p += k;
            n -= k;
            continue;
        }
        const size_t k = std::min(n, sizeof b.lighthead - b.lightheadn);
        std::memcpy(b.lighthead + b.lightheadn, p, k);
        const size_t have = b.lightheadn + k;
        uint8_t op = 0;
        uint64_t len = 0;
        const size_t hl = serverframe(b.lighthead, have, &op, &len);
        if (hl == SIZE_MAX) {
            fail(b, F_PROTOCOL, "a masked frame from " + where(*b.app));
            return false;
        }
        if (hl == 0) {  // the rest of the header comes with a later read
            b.lightheadn = have;
            return true;
        }
        // Of the bytes just copied, those beyond the header belong to the payload (or the next frame).
        const size_t used = hl - b.lightheadn;
        b.lightheadn = 0;
        p += used;
        n -= used;
        b.lightskip = len;
        if (op == WS_CLOSE) {
            fail(b, F_CLOSED, "the server closed the WebSocket connection");
            return false;
        }
        if (op == WS_TEXT) counttext(b, len, hl, t);
    }
    return true;
}

void onlightread(evutil_socket_t fd, short, void* ptr) {
    Bot& b = *static_cast<Bot*>(ptr);
    const double t = nowsec();
    uint8_t buf[CHUNK];
    for (;;) {
        ssize_t got;
        if (b.lightskip > 0) {
            // Dropped in the kernel: for TCP, MSG_TRUNC discards the bytes instead of copying them.
            got = recv(fd, dropped, size_t(std::min<uint64_t>(b.lightskip, DROP)), MSG_TRUNC | MSG_DONTWAIT);
            if (got > 0) {
                b.lightskip -= uint64_t(got);
                continue;
            }
        } else {
            got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got > 0) {
                if (!take(b, buf, size_t(got), t)) return;
                continue;
            }
        }
        if (got == 0) {
            fail(b, F_CLOSED, "the server closed the connection (bot " + std::to_string(b.index) + ")");
            return;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        fail(b, F_CLOSED, std::string("connection to ") + where(*b.app) + " failed: " + std::strerror(errno));
        return;
    }
}
}  // namespace

void lightstart(Bot& b) {
    b.lightskip = 0;
    b.lightheadn = 0;
    evbuffer* in = bufferevent_get_input(b.bev);
    const size_t n = evbuffer_get_length(in);
    if (n > 0) {
        const uint8_t* p = evbuffer_pullup(in, ssize_t(n));
        if (!take(b, p, n, nowsec())) return;
        evbuffer_drain(in, n);
    }
    bufferevent_disable(b.bev, EV_READ);
    b.lightev = event_new(b.app->eb, bufferevent_getfd(b.bev), EV_READ | EV_PERSIST, onlightread, &b);
    event_add(b.lightev, nullptr);
}

void lightstop(Bot& b) {
    if (b.lightev) event_free(b.lightev);
    b.lightev = nullptr;
}
