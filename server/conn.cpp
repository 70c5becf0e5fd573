#include "conn.h"

#include <event2/buffer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "world.h"
#include "ws.h"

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
    // The listener hands over a sockaddr_storage, so the first 16 bytes are there for every family.
    std::memcpy(&conn.address, address, sizeof conn.address);
    conn.last_active = now();
    bufferevent_setcb(bev, onsocketread, onsocketwrite, onsocketevent, &sest);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void onsocketwrite(bufferevent* bev, void* ptr) {
    ServerState& sest = *static_cast<ServerState*>(ptr);
    // The callback also fires after the 101 reply, pings and view messages: only a queued reply closes.
    if (sest.connst[connkey(bev)].connf & Connf::DISCONNECTING) {
        std::cout << "Disconnecting a socket...\n";
        disconnect(bev, sest);
    }
}

void onsocketevent(bufferevent* bev, short events, void* ptr) {
    ServerState& sest = *static_cast<ServerState*>(ptr);
    bool logged = false;
    if (events & BEV_EVENT_ERROR) {
        std::cout << "Error from bufferevent\n";
        logged = true;
    }
    if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%x", unsigned(uint16_t(events)));
        std::cout << "Suddenly disconnected: error 0x" << hex << std::endl;
        logged = true;
    }
    // EOF and ERROR together still mean one teardown.
    if (logged) disconnect(bev, sest);
}

void unbind(ServerState& sest, ConnState& conn) {
    if (conn.cpid == 0) return;
    Player& player = sest.players[conn.cpid];
    player.connst = nullptr;
    player.last_active = now();
    if (player.prid != 0) sest.rooms[player.prid].players.erase(player.pid);
    player.prid = 0;
    conn.cpid = 0;
}

void disconnect(bufferevent* bev, ServerState& sest) {
    const uint64_t key = connkey(bev);
    ConnState& conn = sest.connst[key];
    conn.connf = Connf::FAILED;
    unbind(sest, conn);
    sest.connst.erase(key);
    bufferevent_free(bev);  // closes the socket; unwritten output is discarded

    std::string line = "Bev left in sest.connst: ";
    char hex[24];
    for (const auto& entry : sest.connst) {
        int n = std::snprintf(hex, sizeof hex, "0x%llx, ", static_cast<unsigned long long>(entry.first));
        line.append(hex, size_t(n));
    }
    std::cout << line << std::endl;
}

uint32_t readnumber(const char* text) {
    // strtoll skips leading space, takes a sign, stops at the first non-digit and saturates.
    return static_cast<uint32_t>(std::strtoll(text, nullptr, 10));
}

std::string httpreply(const std::string& body) {
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-length: ";
    reply += std::to_string(body.size());
    reply += "\r\nConnection: Closed\r\n\r\n";
    reply += body;
    return reply;
}

void send_stats(bufferevent* bev, ServerState& sest) {
    // The requesting connection is not counted as online.
    std::string body = "{\"nrooms\":" + std::to_string(sest.campaign.size()) +
                       ",\"nonline\":" + std::to_string(sest.connst.size() - 1) +
                       ",\"nvisitors\":" + std::to_string(sest.nvisitors) + "}";
    std::string reply = httpreply(body);
    bufferevent_write(bev, reply.data(), reply.size());
}

Greeting classify(const char* text, size_t nbytes) {
    if (std::strstr(text, "Upgrade: websocket") && std::strstr(text, "Connection: Upgrade")) return Greeting::Upgrade;
    // A join needs at least two received bytes after the "=".
    if (const char* join = std::strstr(text, "canijoinpls="); join && size_t(join - text) + 13 < nbytes) {
        return Greeting::Join;
    }
    if (std::strstr(text, "stats")) return Greeting::Stats;
    return Greeting::Wrong;
}

static void upgrade(ServerState& sest, bufferevent* bev, ConnState& conn, const char* text, size_t nbytes) {
    const char* pidtext = std::strstr(text, "pid=");
    if (pidtext == nullptr) {
        // The rest of the request may still come: the next read is judged as a greeting again.
        std::cout << "Websocket connection request missing pid=\n";
        return;
    }
    const uint32_t pid = readnumber(pidtext + 4);
    auto found = sest.players.find(pid);  // must not create a player for a made-up pid
    if (found == sest.players.end()) {
        std::cout << "Someone is messing with pid\n";
        disconnect(bev, sest);
        return;
    }
    Player& player = found->second;
    if (player.connst != nullptr) {
        std::cout << "Player with this pid already connected\n";
        disconnect(bev, sest);
        return;
    }
    if (!wsconnect(bev, text, nbytes)) {
        disconnect(bev, sest);
        return;
    }
    conn.connf |= Connf::WSREQUESTED;
    conn.connf |= Connf::WSACCEPTED;
    player.connst = &conn;
    conn.cpid = pid;
    player.address = conn.address;
    levelup(sest, player);  // a player in no room is always placed
    sest.nvisitors++;
}

static void join(ServerState& sest, bufferevent* bev, ConnState& conn, const char* text) {
    const uint32_t requested = readnumber(std::strstr(text, "canijoinpls=") + 12);
    uint32_t pid;
    do {
        // 0 means "no player" in cpid and prid, so no player may have it.
        pid = (dist32(mtwister) & 0xFFFF) << 16 | (requested & 0xFFFF);
    } while (pid == 0);
    auto [it, inserted] = sest.players.try_emplace(pid);
    if (!inserted) {
        std::cout << "Error creating player\n";
        disconnect(bev, sest);
        return;
    }
    std::cerr << "player added" << std::endl;
    Player& player = it->second;
    player.pid = pid;
    player.prid = 0;
    player.xp = 0;
    player.pos = {0, 0};
    player.connst = nullptr;

    std::string reply = httpreply("Hello, " + std::to_string(pid));
    std::cout << " [Http request] " << text;
    bufferevent_write(bev, reply.data(), reply.size());
    conn.connf = Connf::DISCONNECTING;
}

void greet(ServerState& sest, bufferevent* bev, ConnState& conn, const char* text, size_t nbytes) {
    switch (classify(text, nbytes)) {
    case Greeting::Upgrade: upgrade(sest, bev, conn, text, nbytes); break;
    case Greeting::Join: join(sest, bev, conn, text); break;
    case Greeting::Stats:
        send_stats(bev, sest);
        conn.connf = Connf::DISCONNECTING;
        break;
    case Greeting::Wrong:
        std::cout << "Wrong greeting message\n" << text << std::endl;
        conn.connf = Connf::FAILED;
        disconnect(bev, sest);
        break;
    }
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

    if (conn.connf == Connf::RESET) {
        greet(sest, bev, conn, inbytes.data(), nbytes);
    } else if (conn.connf & Connf::WSACCEPTED) {
        wsframes(sest, bev, conn, reinterpret_cast<uint8_t*>(inbytes.data()), nbytes);
    }
    // Otherwise a reply is queued and the connection is closing: the bytes are dropped.
}
