#include "connevents.h"

#include <event2/buffer.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "conn.h"
#include "greeting.h"
#include "log.h"
#include "wsread.h"

void onconnect(evconnlistener* listener, evutil_socket_t fd, sockaddr* address, int socklen, void* ptr) {
    (void)socklen;
    ServerState& sest = *static_cast<ServerState*>(ptr);
    event_base* base = evconnlistener_get_base(listener);
    bufferevent* bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
    if (bev == nullptr) {
        // Without a buffered socket nobody would ever close the descriptor.
        std::cout << "Couldn't create a bufferevent. Closing the socket.\n";
        evutil_closesocket(fd);
        return;
    }
    ConnState& conn = sest.connst[connkey(bev)];
    conn = ConnState{};
    conn.id = ++sest.lastconnid;
    conn.bev = bev;
    sest.connbyid[conn.id] = &conn;
    sest.walkstale = true;
    // The listener hands over a sockaddr_storage, so the first 16 bytes are there for every family.
    std::memcpy(&conn.address, address, sizeof conn.address);
    conn.last_active = now();
    bufferevent_setcb(bev, onsocketread, onsocketwrite, onsocketevent, &sest);
    // Reading only: enabling writing would add a write event that fires at once on the fresh socket, with
    // nothing to write, and is removed again, two changes to the poll set for nothing. The HTTP replies go
    // straight to the socket (replyandclose); writing is enabled when the connection becomes a WebSocket.
    bufferevent_enable(bev, EV_READ);
}

void onsocketread(bufferevent* bev, void* ptr) {
    ServerState& sest = *static_cast<ServerState*>(ptr);
    ConnState& conn = sest.connst[connkey(bev)];
    conn.last_active = now();

    // Everything that has arrived, with a NUL behind it for the substring tests; each read is judged
    // by itself (a WebSocket connection keeps only an unfinished frame, in conn.partial).
    evbuffer* input = bufferevent_get_input(bev);
    const size_t nbytes = evbuffer_get_length(input);
    std::string inbytes(nbytes + 1, '\0');
    evbuffer_remove(input, inbytes.data(), nbytes);

    After after = After::Keep;
    if (conn.connf == Connf::RESET) {
        after = greet(sest, bev, conn, inbytes.data(), nbytes);
    } else if (conn.connf & Connf::WSACCEPTED) {
        after = wsframes(sest, bev, conn, reinterpret_cast<uint8_t*>(inbytes.data()), nbytes);
    }
    // Otherwise a reply is queued and the connection is closing, or it waits (Connf::WAITING): the bytes
    // are dropped.
    if (after == After::TearDown) disconnect(bev, sest);
}

void onsocketwrite(bufferevent* bev, void* ptr) {
    ServerState& sest = *static_cast<ServerState*>(ptr);
    // The callback also fires after the 101 reply, pings and view messages: only a connection that is to
    // close once its last output is out (an HTTP reply, the answer to a close frame, the campaign's "w") closes.
    ConnState& conn = sest.connst[connkey(bev)];
    // Called once output is empty: nothing the tick left waiting is still there.
    sest.outputqueued -= conn.queued;
    conn.queued = 0;
    if (conn.connf & Connf::DISCONNECTING) {
        conn.joining = false;  // the player id is out
        chat() << "Disconnecting a socket...\n";
        disconnect(bev, sest);
    }
}

void onsocketevent(bufferevent* bev, short events, void* ptr) {
    ServerState& sest = *static_cast<ServerState*>(ptr);
    bool logged = false;
    if (events & BEV_EVENT_ERROR) {
        chat() << "Error from bufferevent\n";
        logged = true;
    }
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", unsigned(uint16_t(events)));
        chat() << "Suddenly disconnected: error 0x" << hex << std::endl;
        logged = true;
    }
    // EOF and ERROR together still mean one teardown.
    if (logged) disconnect(bev, sest);
}
