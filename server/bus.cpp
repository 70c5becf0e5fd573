#include "bus.h"

#include <arpa/inet.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <netdb.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <string_view>

#include "campaign.h"
#include "conn.h"
#include "greeting.h"
#include "players.h"
#include "presence.h"
#include "remote.h"
#include "roomcopy.h"
#include "roster.h"
#include "upgrade.h"

struct Bus {
    ServerState* sest{};
    std::string host;
    int port{};
    std::string where;     // host:port as the log shows it
    std::string password;  // empty: none; never logged
    std::string campaign;  // the world's campaign as Redis keeps it, stored again when Redis comes back empty
    std::string campaignkey, visitorskey;
    Remote remote;           // with the names of the channels

    // Two connections: a subscribed one takes no other commands.
    redisAsyncContext* cmd{};
    redisAsyncContext* sub{};
    enum class Link { Down, Connecting, Up } link = Link::Down;
    bool campaignready{}, subready{};  // the steps of connecting
    bool everup{};
    TimePoint since{};     // connecting began
    TimePoint lastecho{};  // this process's own beat last came back on the subscription
    TimePoint waited{};    // since then the oldest unanswered command has waited, or the latest answer came
    size_t pending{};      // commands sent and not answered
    int retryms = LINK_RETRY_FIRST_MS;
    event* retry{};        // the next attempt to connect
    event* teardown{};     // frees what is left of a lost link, outside hiredis's callbacks

    std::vector<bool> published;               // by level: records went out after the last tick
    // By level: unsubscribed, and Redis has not confirmed it yet. hiredis forgets a channel's callback when
    // the confirmation comes, so a subscription made again before then would hear nothing.
    std::vector<bool> leaving;
    std::vector<std::vector<uint32_t>> marks;  // by level: the pids that marked before this tick
    bool countingvisitors{};                   // an INCRBY is on its way
    uint64_t counting{};                       // of how many
    std::string buf;

    std::string worldname;
    // The players' level changes Redis has not confirmed yet: written again whenever the link comes back.
    std::map<uint32_t, uint16_t> unsaved;
    // Upgrades waiting for the world's answer about their pid, oldest first: refused after RESUME_WAIT_MS.
    struct Asking {
        uint64_t key;
        uint32_t pid;
        TimePoint since;
        std::string request;
    };
    std::deque<Asking> asking;
};

// A command about one player, with what its answer acts on.
struct PlayerJob {
    Bus* bus;
    uint64_t key;         // the waiting connection's
    uint32_t pid;
    uint16_t xp;
    std::string request;  // the join's or the upgrade's, NUL-terminated as greetings are
};

namespace {

std::string address(const Options& opts) {
    const bool v6 = opts.worldhost.find(':') != std::string::npos;
    return (v6 ? "[" + opts.worldhost + "]" : opts.worldhost) + ":" + std::to_string(opts.worldport);
}

// The host's address, looked up once at start: hiredis looks a name up each time it connects, blocking, and
// the game's loop must not wait for a slow resolver at every reconnect. A name that does not resolve stays.
std::string numeric(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return host;
    char text[INET6_ADDRSTRLEN] = "";
    const void* addr = found->ai_family == AF_INET6
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
    const bool ok = inet_ntop(found->ai_family, addr, text, sizeof text) != nullptr;
    freeaddrinfo(found);
    return ok ? text : host;
}

using ReplyPtr = std::unique_ptr<redisReply, void (*)(void*)>;

// One command, binary-safe, on a blocking connection.
ReplyPtr runsync(redisContext* c, std::initializer_list<std::string_view> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (std::string_view a : args) argv.push_back(a.data()), lens.push_back(a.size());
    return ReplyPtr(static_cast<redisReply*>(redisCommandArgv(c, int(argv.size()), argv.data(), lens.data())),
                    freeReplyObject);
}

// ---- the link ---------------------------------------------------------------------------------------------

void send(Bus& b, redisAsyncContext* ac, redisCallbackFn* fn, std::initializer_list<std::string_view> args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (std::string_view a : args) argv.push_back(a.data()), lens.push_back(a.size());
    if (redisAsyncCommandArgv(ac, fn, &b, int(argv.size()), argv.data(), lens.data()) != REDIS_OK) return;
    if (ac == b.cmd) {
        if (b.pending++ == 0) b.waited = now();
    }
}

// The link is lost, or connecting failed: the rest goes once the current callbacks are done, and a new
// attempt follows after the back-off. Losing a link that was up is the one line in the log.
void linkfailed(Bus& b, const std::string& why) {
    if (b.link == Bus::Link::Up) {
        b.sest->counters.worldlinklosses++;
        std::cout << "World: lost Redis at " << b.where << " (" << why << "); playing on alone, reconnecting"
                  << std::endl;
    }
    if (b.link != Bus::Link::Down) {
        b.link = Bus::Link::Down;
        b.remote.linkup = false;
        event_active(b.teardown, EV_TIMEOUT, 0);
    }
}

void freelink(Bus& b) {
    // The pointers go first: freeing runs the callbacks of what was pending, which then see a stale context.
    redisAsyncContext* cmd = b.cmd;
    redisAsyncContext* sub = b.sub;
    b.cmd = b.sub = nullptr;
    if (cmd != nullptr) redisAsyncFree(cmd);
    if (sub != nullptr) redisAsyncFree(sub);
    b.pending = 0;
    b.countingvisitors = false;
    // Subscriptions end with their connection; the others' sets expire by themselves.
    b.remote.following.assign(b.remote.following.size(), false);
    b.leaving.assign(b.leaving.size(), false);
    b.published.assign(b.published.size(), false);
}

void teardowncb(evutil_socket_t, short, void* ptr) {
    Bus& b = *static_cast<Bus*>(ptr);
    freelink(b);
    const timeval wait{b.retryms / 1000, (b.retryms % 1000) * 1000};
    evtimer_add(b.retry, &wait);
    b.retryms = std::min(2 * b.retryms, LINK_RETRY_MAX_MS);
}

Bus& busof(const redisAsyncContext* ac) { return *static_cast<Bus*>(ac->data); }

void linkconnected(const redisAsyncContext* ac, int status) {
    if (status == REDIS_OK) return;
    Bus& b = busof(ac);
    // hiredis frees the context after this callback.
    const std::string why = ac->errstr;
    if (ac == b.cmd) b.cmd = nullptr;
    if (ac == b.sub) b.sub = nullptr;
    linkfailed(b, why);
}

void linkdisconnected(const redisAsyncContext* ac, int) {
    Bus& b = busof(ac);
    if (ac != b.cmd && ac != b.sub) return;  // freed by us
    const std::string why = ac->err != 0 ? ac->errstr : "connection closed";
    if (ac == b.cmd) b.cmd = nullptr;
    if (ac == b.sub) b.sub = nullptr;
    linkfailed(b, why);
}

// A reply on the command connection. Null when the connection is going: freelink has dealt with the rest.
bool answered(Bus& b, redisAsyncContext* ac, const redisReply* r) {
    if (r == nullptr || ac != b.cmd) return false;
    if (b.pending > 0) b.pending--;
    b.waited = now();
    if (r->type == REDIS_REPLY_ERROR) {
        linkfailed(b, std::string("Redis answered: ") + std::string(r->str, r->len));
        return false;
    }
    return true;
}

void writelevels(Bus& b);

void maybeup(Bus& b) {
    if (b.link != Bus::Link::Connecting || !b.campaignready || !b.subready) return;
    b.link = Bus::Link::Up;
    b.remote.linkup = true;
    b.retryms = LINK_RETRY_FIRST_MS;
    b.lastecho = b.waited = now();
    char id[17];
    std::snprintf(id, sizeof id, "%016" PRIx64, b.remote.self);
    if (b.everup) {
        std::cout << "World: Redis at " << b.where << " is back; process " << id << " is in the world again" << std::endl;
    } else {
        std::cout << "World: joined on Redis at " << b.where << " as process " << id << std::endl;
    }
    b.everup = true;
    writelevels(b);
}

void oncommand(redisAsyncContext* ac, void* reply, void* ptr) {
    answered(*static_cast<Bus*>(ptr), ac, static_cast<redisReply*>(reply));
}

void oncampaignget(redisAsyncContext* ac, void* reply, void* ptr) {
    Bus& b = *static_cast<Bus*>(ptr);
    const auto* r = static_cast<redisReply*>(reply);
    if (!answered(b, ac, r)) return;
    if (r->type != REDIS_REPLY_STRING || std::string_view(r->str, r->len) != b.campaign) {
        // Redis lost the campaign and another process stored a new one first: its players are in another
        // world now, and the presence messages of the two tell them apart by the campaign's id.
        std::cout << "World: the campaign in Redis at " << b.where
                  << " is not this process's; its players see only each other until it restarts" << std::endl;
    }
    b.campaignready = true;
    maybeup(b);
}

void oncampaignset(redisAsyncContext* ac, void* reply, void* ptr) {
    Bus& b = *static_cast<Bus*>(ptr);
    const auto* r = static_cast<redisReply*>(reply);
    if (!answered(b, ac, r)) return;
    if (r->type == REDIS_REPLY_NIL) {
        send(b, b.cmd, oncampaignget, {"GET", b.campaignkey});
        return;
    }
    if (b.everup) std::cout << "World: Redis at " << b.where << " came back empty; stored the campaign again" << std::endl;
    b.campaignready = true;
    maybeup(b);
}

void onvisitors(redisAsyncContext* ac, void* reply, void* ptr) {
    Bus& b = *static_cast<Bus*>(ptr);
    const auto* r = static_cast<redisReply*>(reply);
    if (!answered(b, ac, r)) return;
    if (r->type == REDIS_REPLY_INTEGER && r->integer >= 0) {
        b.remote.visitors = uint64_t(r->integer);
        b.remote.pushed += b.counting;
    }
    b.countingvisitors = false;
}

// Everything of the subscribed connection: the confirmations and the messages of every channel.
void onsubscription(redisAsyncContext* ac, void* reply, void* ptr) {
    Bus& b = *static_cast<Bus*>(ptr);
    const auto* r = static_cast<redisReply*>(reply);
    if (r == nullptr || ac != b.sub) return;
    if (r->type == REDIS_REPLY_ERROR) {
        linkfailed(b, std::string("Redis answered: ") + std::string(r->str, r->len));
        return;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_STRING) {
        return;
    }
    const std::string_view kind(r->element[0]->str, r->element[0]->len);
    const std::string_view channel(r->element[1]->str, r->element[1]->len);
    if (kind == "subscribe") {
        if (channel == b.remote.beatchannel) {
            b.subready = true;
            maybeup(b);
        }
        return;
    }
    if (kind == "unsubscribe") {
        const auto& names = b.remote.levelchannels;
        const auto it = std::find(names.begin(), names.end(), channel);
        if (it != names.end()) b.leaving[size_t(it - names.begin())] = false;
        return;
    }
    if (kind != "message" || r->element[2]->type != REDIS_REPLY_STRING) return;
    const std::string_view payload(r->element[2]->str, r->element[2]->len);
    if (receivemessage(b.remote, b.sest->counters, channel, payload, now())) b.lastecho = now();
}

void connectlink(Bus& b) {
    b.link = Bus::Link::Connecting;
    b.since = now();
    b.campaignready = b.subready = false;
    for (redisAsyncContext** slot : {&b.cmd, &b.sub}) {
        redisAsyncContext* ac = redisAsyncConnect(b.host.c_str(), b.port);
        if (ac == nullptr || ac->err != 0) {
            const std::string why = ac != nullptr ? ac->errstr : "out of memory";
            if (ac != nullptr) redisAsyncFree(ac);
            linkfailed(b, why);
            return;
        }
        ac->data = &b;
        redisLibeventAttach(ac, b.sest->eb);
        redisAsyncSetConnectCallback(ac, linkconnected);
        redisAsyncSetDisconnectCallback(ac, linkdisconnected);
        *slot = ac;
    }
    // Queued now, written once connected; a refused password fails the commands after it as well.
    if (!b.password.empty()) {
        send(b, b.cmd, oncommand, {"AUTH", b.password});
        send(b, b.sub, onsubscription, {"AUTH", b.password});
    }
    send(b, b.sub, onsubscription, {"SUBSCRIBE", b.remote.beatchannel});
    send(b, b.cmd, oncampaignset, {"SET", b.campaignkey, b.campaign, "NX"});
    // A Redis that came back empty counts on from what this process last saw.
    const std::string visitors = std::to_string(b.remote.visitors);
    send(b, b.cmd, oncommand, {"SET", b.visitorskey, visitors, "NX"});
}

void retrycb(evutil_socket_t, short, void* ptr) { connectlink(*static_cast<Bus*>(ptr)); }

// ---- the world's players ----------------------------------------------------------------------------------

// Sends a command whose answer acts on one player. With no link to send it on, the answer is "none" at once.
void sendjob(Bus& b, redisCallbackFn* fn, PlayerJob* job, std::initializer_list<std::string_view> args) {
    if (b.link == Bus::Link::Down || b.cmd == nullptr) {
        fn(nullptr, nullptr, job);
        return;
    }
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (std::string_view a : args) argv.push_back(a.data()), lens.push_back(a.size());
    if (redisAsyncCommandArgv(b.cmd, fn, job, int(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
        fn(nullptr, nullptr, job);
        return;
    }
    if (b.pending++ == 0) b.waited = now();
}

// Why Redis did not store or tell, for the log: before answered() has acted on the reply.
std::string whynot(const Bus& b, const redisReply* r) {
    if (r == nullptr) return "no link to Redis at " + b.where;
    if (r->type == REDIS_REPLY_ERROR) return "Redis answered: " + std::string(r->str, r->len);
    return "Redis answered something else";
}

// The connection still waiting for the job: gone, or holding another pid, means nobody waits any more.
ConnState* waiting(ServerState& sest, const PlayerJob& job) {
    const auto it = sest.connst.find(job.key);
    return it != sest.connst.end() && it->second.heldpid == job.pid ? &it->second : nullptr;
}

void onjoinstored(redisAsyncContext* ac, void* reply, void* ptr) {
    const std::unique_ptr<PlayerJob> job(static_cast<PlayerJob*>(ptr));
    Bus& b = *job->bus;
    ServerState& sest = *b.sest;
    const auto* r = static_cast<redisReply*>(reply);
    const std::string why = whynot(b, r);
    const bool ok = answered(b, ac, r);
    ConnState* conn = waiting(sest, *job);
    bufferevent* bev = reinterpret_cast<bufferevent*>(job->key);
    if (ok && r->type == REDIS_REPLY_STATUS) {
        // Stored: without a connection the player is kept all the same, like one whose reply got lost.
        if (conn != nullptr) {
            conn->heldpid = 0;
            answerjoin(bev, *conn, job->pid, job->request.c_str());
        }
        return;
    }
    if (ok && r->type == REDIS_REPLY_NIL) {
        std::cout << "Error creating player\n";  // another process of the world made this pid
    } else {
        std::cout << "Could not store new player " << job->pid << " (" << why << "): join refused" << std::endl;
    }
    // A later join may compose the same pid afresh.
    dropjoined(sest, job->pid);
    if (conn != nullptr) disconnect(bev, sest);
}

void onlevelstored(redisAsyncContext* ac, void* reply, void* ptr) {
    const std::unique_ptr<PlayerJob> job(static_cast<PlayerJob*>(ptr));
    Bus& b = *job->bus;
    const auto* r = static_cast<redisReply*>(reply);
    if (!answered(b, ac, r)) return;  // kept in unsaved: written again when the link is back
    const auto it = b.unsaved.find(job->pid);
    if (it != b.unsaved.end() && it->second == job->xp) b.unsaved.erase(it);
}

void writelevel(Bus& b, uint32_t pid, uint16_t xp) {
    sendjob(b, onlevelstored, new PlayerJob{&b, 0, pid, xp, {}},
            {"SET", playerkey(b.worldname, pid), encodeplayer(xp)});
}

void writelevels(Bus& b) {
    // A copy: a failed send answers at once, which may change the map.
    const std::map<uint32_t, uint16_t> levels = b.unsaved;
    for (const auto& [pid, xp] : levels) writelevel(b, pid, xp);
}

void onresume(redisAsyncContext* ac, void* reply, void* ptr) {
    const std::unique_ptr<PlayerJob> job(static_cast<PlayerJob*>(ptr));
    Bus& b = *job->bus;
    ServerState& sest = *b.sest;
    const auto* r = static_cast<redisReply*>(reply);
    const bool ok = answered(b, ac, r);
    ConnState* conn = waiting(sest, *job);
    if (conn == nullptr) return;  // gone, or refused when the wait ran out
    conn->heldpid = 0;
    bufferevent* bev = reinterpret_cast<bufferevent*>(job->key);
    const bool stored = ok && r->type == REDIS_REPLY_STRING;
    uint16_t xp = 0;
    const bool valid = stored && decodeplayer(std::string_view(r->str, r->len), sest.campaign.size(), &xp);
    if (stored && !valid) {
        std::cout << "World: the record of player " << job->pid << " in Redis is not a level of this campaign"
                  << std::endl;
    }
    const auto found = sest.players.find(job->pid);
    const bool local = found != sest.players.end();
    Player* known = local ? &found->second : nullptr;
    switch (resumption(ok, stored, valid, playingelsewhere(b.remote, job->pid), local)) {
    case Resume::Unknown:
        std::cout << "Someone is messing with pid\n";
        disconnect(bev, sest);
        return;
    case Resume::Playing:
        std::cout << "Player with this pid already connected\n";
        disconnect(bev, sest);
        return;
    case Resume::Stored:
        if (!local) {
            known = newplayer(sest, job->pid);  // unknown here: the pid is free
            known->xp = xp;
            std::cout << "World: resumed player " << job->pid << " at level " << (xp + 1) << std::endl;
        } else if (known->connst == nullptr && known->prid == 0 && known->xp != xp) {
            // It played on in another process since it was here.
            std::cout << "World: player " << job->pid << " comes back at level " << (xp + 1) << ", not "
                      << (known->xp + 1) << std::endl;
            known->xp = xp;
        }
        break;
    case Resume::Local: break;
    }
    conn->connf = Connf::RESET;
    if (acceptupgrade(sest, bev, *conn, *known, job->request.c_str(), job->request.size()) ==
        After::TearDown) {
        disconnect(bev, sest);
    }
}

// Upgrades whose wait ran out go on as this process alone would decide: a player it knows plays on, an
// unknown pid is refused.
void endwaits(ServerState& sest, Bus& b, TimePoint at) {
    const auto limit = std::chrono::milliseconds(RESUME_WAIT_MS);
    while (!b.asking.empty() && at - b.asking.front().since >= limit) {
        const Bus::Asking a = std::move(b.asking.front());
        b.asking.pop_front();
        const auto it = sest.connst.find(a.key);
        if (it == sest.connst.end() || it->second.heldpid != a.pid) continue;
        ConnState& conn = it->second;
        conn.heldpid = 0;
        bufferevent* bev = reinterpret_cast<bufferevent*>(a.key);
        const auto player = sest.players.find(a.pid);
        if (player == sest.players.end()) {
            std::cout << "Someone is messing with pid\n";
            disconnect(bev, sest);
            continue;
        }
        conn.connf = Connf::RESET;
        if (acceptupgrade(sest, bev, conn, player->second, a.request.c_str(), a.request.size()) == After::TearDown) {
            disconnect(bev, sest);
        }
    }
}

}  // namespace

bool loadworld(const Options& opts, const std::string& password, const std::vector<StoredRoom>& offer,
               std::vector<StoredRoom>* campaign, std::string* error) {
    const std::string where = "the world's Redis at " + address(opts);
    const timeval limit{LINK_START_TIMEOUT_S, 0};
    std::unique_ptr<redisContext, void (*)(redisContext*)> c(
        redisConnectWithTimeout(opts.worldhost.c_str(), opts.worldport, limit), redisFree);
    if (c == nullptr || c->err != 0) {
        *error = "cannot reach " + where + ": " + (c != nullptr ? c->errstr : "out of memory");
        return false;
    }
    redisSetTimeout(c.get(), limit);
    const std::string key = opts.worldname + ":campaign";
    const auto failed = [&](const ReplyPtr& r) {
        if (r == nullptr) {
            *error = "lost " + where + ": " + c->errstr;
            return true;
        }
        if (r->type == REDIS_REPLY_ERROR) {
            *error = where + " answered: " + std::string(r->str, r->len);
            return true;
        }
        return false;
    };
    if (!password.empty() && failed(runsync(c.get(), {"AUTH", password}))) return false;
    if (failed(runsync(c.get(), {"SET", key, encodecampaign(offer), "NX"}))) return false;
    const ReplyPtr got = runsync(c.get(), {"GET", key});
    if (failed(got)) return false;
    if (got->type != REDIS_REPLY_STRING || !decodecampaign(std::string_view(got->str, got->len), campaign) ||
        !samesizes(*campaign)) {
        *error = where + " holds a " + key + " that is not a campaign of this maze-server";
        return false;
    }
    return true;
}

void openbus(ServerState& sest, const Options& opts, const std::string& password) {
    auto* b = new Bus;
    b->sest = &sest;
    b->host = numeric(opts.worldhost);
    b->port = opts.worldport;
    b->where = address(opts);
    b->password = password;
    b->campaign = encodecampaign(campaignrooms(sest));
    b->campaignkey = opts.worldname + ":campaign";
    b->visitorskey = opts.worldname + ":visitors";
    b->worldname = opts.worldname;
    // Drawn from the random device, not the game's generator, whose draws place the players.
    const uint64_t self = uint64_t(random_dev()) << 32 | random_dev();
    initremote(b->remote, sest, opts.worldname, self, campaignid(b->campaign));
    b->published.assign(sest.campaign.size(), false);
    b->leaving.assign(sest.campaign.size(), false);
    b->marks.resize(sest.campaign.size());
    b->retry = evtimer_new(sest.eb, retrycb, b);
    b->teardown = event_new(sest.eb, -1, 0, teardowncb, b);
    sest.bus = b;
    sest.remote = &b->remote;
    connectlink(*b);
}

void closebus(ServerState& sest) {
    Bus* b = sest.bus;
    if (b == nullptr) return;
    freelink(*b);
    event_free(b->retry);
    event_free(b->teardown);
    for (Room* room : sest.campaign) {
        room->remote.clear();
        roomcopies().membershipchanged(*room);
    }
    sest.bus = nullptr;
    sest.remote = nullptr;
    delete b;
}

void busbeforetick(ServerState& sest, TimePoint start) {
    Bus& b = *sest.bus;
    // The tick clears the marks it shows: the ones the presence messages after it carry are noted now.
    for (size_t level = 0; level < sest.campaign.size(); level++) {
        b.marks[level].clear();
        for (const auto& [pid, player] : sest.campaign[level]->players) {
            if (player->marking) b.marks[level].push_back(pid);
        }
    }
    refreshremote(sest, b.remote, start);
}

void busaftertick(ServerState& sest, TimePoint start) {
    Bus& b = *sest.bus;
    endwaits(sest, b, start);
    const auto timeout = std::chrono::milliseconds(LINK_TIMEOUT_MS);
    if (b.link == Bus::Link::Connecting && start - b.since > timeout) linkfailed(b, "no answer");
    if (b.link == Bus::Link::Up && start - b.lastecho > timeout) linkfailed(b, "no presence came back");
    if (b.link == Bus::Link::Up && b.pending > 0 && start - b.waited > timeout) linkfailed(b, "no answer");
    if (b.link != Bus::Link::Up) return;

    Presence msg;
    msg.online = uint32_t(sest.connst.size());
    msg.process = b.remote.self;
    msg.campaign = b.remote.campaign;
    for (size_t level = 0; level < sest.campaign.size(); level++) {
        const Room& room = *sest.campaign[level];
        const bool has = !room.players.empty();
        if (has != b.remote.following[level] && !(has && b.leaving[level])) {
            send(b, b.sub, has ? onsubscription : nullptr, {has ? "SUBSCRIBE" : "UNSUBSCRIBE", b.remote.levelchannels[level]});
            b.remote.following[level] = has;
            b.leaving[level] = !has;
            if (!has) dropremote(b.remote, level);
        }
        // A level whose last player has just left gets one empty message, so the others forget its players
        // at once rather than after the expiry.
        if (!has && !b.published[level]) continue;
        b.published[level] = has;
        msg.level = uint8_t(level);
        msg.records.clear();
        const std::vector<uint32_t>& marked = b.marks[level];
        for (const auto& [pid, player] : room.players) {
            msg.records.push_back(presencerecord(*player, std::binary_search(marked.begin(), marked.end(), pid)));
        }
        encodepresence(msg, &b.buf);
        send(b, b.cmd, oncommand, {"PUBLISH", b.remote.levelchannels[level], b.buf});
        sest.counters.worldpublishedbytes += b.buf.size();
    }
    msg.level = PRESENCE_BEAT;
    msg.records.clear();
    encodepresence(msg, &b.buf);
    send(b, b.cmd, oncommand, {"PUBLISH", b.remote.beatchannel, b.buf});
    sest.counters.worldpublishedbytes += b.buf.size();
    // Adds this process's new visitors, and reads the others' with them.
    if (!b.countingvisitors) {
        b.counting = sest.nvisitors - std::min<uint64_t>(sest.nvisitors, b.remote.pushed);
        b.countingvisitors = true;
        send(b, b.cmd, onvisitors, {"INCRBY", b.visitorskey, std::to_string(b.counting)});
    }
}

void storejoin(ServerState& sest, uint64_t key, uint32_t pid, const char* request) {
    Bus& b = *sest.bus;
    sendjob(b, onjoinstored, new PlayerJob{&b, key, pid, 0, request},
            {"SET", playerkey(b.worldname, pid), encodeplayer(0), "NX"});
}

void storelevel(ServerState& sest, const Player& player) {
    Bus& b = *sest.bus;
    b.unsaved[player.pid] = player.xp;
    if (b.link == Bus::Link::Up) writelevel(b, player.pid, player.xp);
}

bool askworld(ServerState& sest, ConnState& conn, uint64_t key, uint32_t pid, const char* text, size_t nbytes) {
    Bus& b = *sest.bus;
    if (b.link != Bus::Link::Up) return false;
    // Bytes that come meanwhile are dropped, as while a join waits.
    conn.connf = Connf::DISCONNECTING;
    conn.heldpid = pid;
    b.asking.push_back({key, pid, now(), std::string(text, nbytes)});
    sendjob(b, onresume, new PlayerJob{&b, key, pid, 0, std::string(text, nbytes)},
            {"GET", playerkey(b.worldname, pid)});
    return true;
}
