#include "wswrite.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <sys/socket.h>

#include <cstring>
#include <iostream>

#include "log.h"
#include "wscodec.h"

bool wsconnect(bufferevent* bev, const char* inbuf, size_t inbuflen) {
    std::string key;
    if (!handshakekey(inbuf, inbuflen, &key)) return false;
    chat() << "Client key = '" << key << "' " << std::endl;
    const std::string accept = acceptvalue(key);
    chat() << std::endl;
    const std::string reply = handshakereply(accept);
    // A connection reads only until it is a WebSocket (onconnect): from here on it writes too.
    bufferevent_enable(bev, EV_WRITE);
    bufferevent_write(bev, reply.data(), reply.size());
    wsping(bev);
    return true;
}

static size_t wsframe(bufferevent* bev, uint8_t opcode, const void* payload, size_t n) {
    // Header and payload go into the output in one go, so nothing can come between them; the payload is
    // copied once, straight into the socket's buffer.
    uint8_t head[WS_HEADER_MAX];
    const size_t hl = frameheader(opcode, n, head);
    evbuffer* out = bufferevent_get_output(bev);
    evbuffer_expand(out, hl + n);
    evbuffer_add(out, head, hl);
    if (n) evbuffer_add(out, payload, n);
    return hl + n;
}

size_t wstext(bufferevent* bev, std::string_view str) { return wsframe(bev, WS_TEXT, str.data(), str.size()); }

void wsping(bufferevent* bev) { wsframe(bev, WS_PING, nullptr, 0); }

void wsclose(bufferevent* bev, const uint8_t* code) { wsframe(bev, WS_CLOSE, code, code ? 2 : 0); }

static ssize_t sendnow(int fd, const void* buf, size_t n) { return send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT); }
ssize_t (*sendcall)(int fd, const void* buf, size_t n) = sendnow;

size_t wstextinplace(evbuffer* out, int fd, char* payload, size_t n, size_t* queued) {
    uint8_t head[WS_HEADER_MAX];
    const size_t hl = frameheader(WS_TEXT, n, head);
    char* const frame = payload - hl;
    std::memcpy(frame, head, hl);
    const size_t len = hl + n;
    size_t sent = 0;
    if (evbuffer_get_length(out) == 0) {
        // A failure other than a full socket is left to the buffered socket: its own write of what is
        // queued below fails too (or its read finds the end), and it reports that as it always has.
        const ssize_t took = sendcall(fd, frame, len);
        if (took > 0) sent = size_t(took);
    }
    if (sent < len) evbuffer_add(out, frame + sent, len - sent);
    *queued = len - sent;
    return len;
}

void takebacktail(evbuffer* out, size_t n, evbuffer* scratch) {
    const size_t len = evbuffer_get_length(out);
    // libevent takes bytes off the front only: the bytes before the tail are moved aside (their chains, not
    // copies, but for the one the cut falls in), the rest drained, and they are put back. A buffered socket
    // keeps the front of its output frozen between its own writes (a drain of nothing then fails), so it is
    // thawed for the while.
    const bool frozen = len > 0 && evbuffer_drain(out, 0) != 0;
    if (frozen) evbuffer_unfreeze(out, 1);
    if (len > n) evbuffer_remove_buffer(out, scratch, len - n);
    evbuffer_drain(out, evbuffer_get_length(out));
    if (frozen) evbuffer_freeze(out, 1);
    evbuffer_add_buffer(out, scratch);
}
