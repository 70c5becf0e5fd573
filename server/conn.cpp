#include "conn.h"

#include <event2/buffer.h>

#include <iostream>
#include <map>
#include <string>

#include "log.h"
#include "players.h"
#include "wswrite.h"

// The line a teardown logs, without its newline.
static std::string bevleft(const std::map<uint64_t, ConnState>& connst) {
    std::string line = "Bev left in sest.connst: ";
    line.reserve(line.size() + TEARDOWN_LOG_KEYS * 22 + 32);
    size_t listed = 0;
    for (auto it = connst.begin(); it != connst.end() && listed < TEARDOWN_LOG_KEYS; ++it, ++listed) {
        // "0x%llx, " by hand: every teardown writes up to 32 of these, and printf's parsing of its format
        // was a good part of a join's own work.
        char hex[20];
        size_t n = 0;
        uint64_t v = it->first;
        do {
            hex[n++] = "0123456789abcdef"[v & 15];
            v >>= 4;
        } while (v != 0);
        line += "0x";
        while (n > 0) line += hex[--n];
        line += ", ";
    }
    // The count comes from the map's size, so the rest is never walked.
    if (connst.size() > listed) line += "\u2026 and " + std::to_string(connst.size() - listed) + " more";
    return line;
}

void disconnect(bufferevent* bev, ServerState& sest) {
    const uint64_t key = connkey(bev);
    ConnState& conn = sest.connst[key];
    conn.connf = Connf::FAILED;
    if (conn.joining) sest.counters.joinsfailed++;
    unbind(sest, conn);
    sest.outputqueued -= conn.queued;
    if (conn.tailwatch != nullptr) evbuffer_remove_cb_entry(bufferevent_get_output(bev), conn.tailwatch);
    sest.connbyid.erase(conn.id);
    sest.connst.erase(key);
    sest.walkstale = true;
    bufferevent_free(bev);  // closes the socket; unwritten output is discarded

    if (chatty()) std::cout << bevleft(sest.connst) << std::endl;
}

void sendaway(ServerState& sest, bufferevent* bev, ConnState& conn) {
    // RFC 6455, 7.4.1: 1012, service restart.
    static constexpr uint8_t CLOSE_RESTART[2] = {1012 >> 8, 1012 & 0xFF};
    wsclose(bev, CLOSE_RESTART);
    unbind(sest, conn);
    conn.connf = Connf::DISCONNECTING;
    sest.counters.sentaway++;
}

void closeall(ServerState& sest) {
    for (auto& entry : sest.connst) bufferevent_free(reinterpret_cast<bufferevent*>(entry.first));
    sest.connst.clear();
    sest.connbyid.clear();
    sest.outputqueued = 0;
    sest.walkstale = true;
}
