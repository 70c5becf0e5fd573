#include "greeting.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#include "log.h"
#include "saves.h"
#include "replyclose.h"
#include "players.h"
#include "remote.h"
#include "upgrade.h"

namespace {
constexpr std::string_view JOIN_MARKER = "canijoinpls=";
// A join needs at least two received bytes after the marker: a lone byte there is not taken for a number.
constexpr size_t JOIN_MIN_AFTER = 2;
constexpr std::string_view PID_MARKER = "pid=";
}  // namespace

Greeting classify(const char* text, size_t nbytes) {
    if (std::strstr(text, "Upgrade: websocket") && std::strstr(text, "Connection: Upgrade")) return Greeting::Upgrade;
    if (const char* join = std::strstr(text, JOIN_MARKER.data());
        join && nbytes - size_t(join - text) - JOIN_MARKER.size() >= JOIN_MIN_AFTER) {
        return Greeting::Join;
    }
    if (std::strstr(text, "stats")) return Greeting::Stats;
    return Greeting::Wrong;
}

uint32_t readnumber(const char* text) {
    // strtoll skips leading space, takes a sign, stops at the first non-digit and saturates.
    return static_cast<uint32_t>(std::strtoll(text, nullptr, 10));
}

void send_stats(bufferevent* bev, ServerState& sest) {
    // The requesting connection is not counted as online. A world counts every process's: the others' from
    // their latest beats, the visitors in Redis.
    uint64_t online = sest.connst.size() - 1, visitors = sest.nvisitors;
    if (sest.home == Home::World) {
        online += remoteonline(*sest.remote);
        visitors = worldvisitors(*sest.remote, sest.nvisitors);
    }
    std::string body = "{\"nrooms\":" + std::to_string(sest.campaign.size()) +
                       ",\"nonline\":" + std::to_string(online) +
                       ",\"nvisitors\":" + std::to_string(visitors) + "}";
    replyandclose(bev, httpreply(body));
}

void answerjoin(bufferevent* bev, ConnState& conn, uint32_t pid, const char* request) {
    // Standard error writes at each <<: the line and its newline go in one, and it is flushed at once.
    if (chatty()) std::cerr << "player added\n";
    std::string reply = httpreply("Hello, " + std::to_string(pid));
    chat() << " [Http request] " << request;
    conn.connf = Connf::DISCONNECTING;
    conn.joining = true;
    replyandclose(bev, reply);
}

static After join(ServerState& sest, bufferevent* bev, ConnState& conn, const char* text) {
    sest.counters.joins++;
    const uint32_t requested = readnumber(std::strstr(text, JOIN_MARKER.data()) + JOIN_MARKER.size());
    uint32_t pid;
    do {
        // 0 means "no player" in cpid and prid, so no player may have it.
        pid = (dist32(mtwister) & 0xFFFF) << 16 | (requested & 0xFFFF);
    } while (pid == 0);
    if (newplayer(sest, pid) == nullptr) {
        std::cout << "Error creating player\n";
        sest.counters.joinsfailed++;
        return After::TearDown;
    }
    if (sest.home == Home::Memory) {
        answerjoin(bev, conn, pid, text);  // may close the connection at once: bev and conn are not touched after
        return After::Keep;
    }
    conn.connf = Connf::WAITING;
    conn.joining = true;
    holdjoin(sest, conn, conn.id, pid, text);
    return After::Keep;
}

After greet(ServerState& sest, bufferevent* bev, ConnState& conn, const char* text, size_t nbytes) {
    switch (classify(text, nbytes)) {
    case Greeting::Stats:
        conn.connf = Connf::DISCONNECTING;
        send_stats(bev, sest);  // closes the connection
        return After::Keep;
    case Greeting::Join: return join(sest, bev, conn, text);
    case Greeting::Wrong:
        chat() << "Wrong greeting message\n" << text << std::endl;
        conn.connf = Connf::FAILED;
        return After::TearDown;
    case Greeting::Upgrade: {
        const char* pidtext = std::strstr(text, PID_MARKER.data());
        if (pidtext == nullptr) {
            // The rest of the request may still come: the next read is judged as a greeting again.
            chat() << "Websocket connection request missing pid=\n";
            return After::Keep;
        }
        return upgrade(sest, bev, conn, readnumber(pidtext + PID_MARKER.size()), text, nbytes);
    }
    }
    return After::Keep;
}
