#include "replyclose.h"

#include <sys/socket.h>

#include <event2/buffer.h>
#include <event2/event.h>

void replyandclose(bufferevent* bev, std::string_view reply) {
    evbuffer* out = bufferevent_get_output(bev);
    size_t sent = 0;
    if (evbuffer_get_length(out) == 0) {
        // A failure is left to the buffered socket, as in wstextinplace: its own write of the rest fails too.
        const ssize_t took = send(bufferevent_getfd(bev), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (took > 0) sent = size_t(took);
    }
    if (sent < reply.size()) {
        evbuffer_add(out, reply.data() + sent, reply.size() - sent);
        bufferevent_enable(bev, EV_WRITE);  // the write callback closes the connection once the rest has gone
        return;
    }
    // All of it went: the write callback runs now, as it would once the output had drained, and closes the
    // connection (the buffered socket defers no callbacks, so it runs inside this call).
    bufferevent_trigger(bev, EV_WRITE, BEV_TRIG_IGNORE_WATERMARKS);
}

std::string httpreply(const std::string& body) {
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-length: ";
    reply += std::to_string(body.size());
    reply += "\r\nConnection: Closed\r\n\r\n";
    reply += body;
    return reply;
}

std::string busyreply() {
    const std::string body = "The world cannot take this now; try again\n";
    std::string reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-length: ";
    reply += std::to_string(body.size());
    reply += "\r\nRetry-After: " + std::to_string(RETRY_AFTER_S);
    reply += "\r\nConnection: Closed\r\n\r\n";
    reply += body;
    return reply;
}

void answerbusy(bufferevent* bev, ConnState& conn) {
    conn.connf = Connf::DISCONNECTING;
    replyandclose(bev, busyreply());
}
