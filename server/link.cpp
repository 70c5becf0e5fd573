#include "link.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <netdb.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>

#include "campaign.h"
#include "replicawait.h"
#include "sentinel.h"
#include "redischeck.h"

struct Link {
    ServerState* sest{};
    LinkHooks hooks;
    std::string host;
    int port{};
    std::string where;     // host:port as the log shows it
    std::string user;      // empty: the default user
    std::string password;  // empty: none; never logged
    std::string campaign;  // the world's campaign as Redis keeps it, stored again when Redis comes back empty
    std::string campaignkey;
    std::string beatchannel;
    uint64_t self{};

    // Two connections: a subscribed one takes no other commands.
    redisAsyncContext* cmd{};
    redisAsyncContext* sub{};
    enum class State { Down, Connecting, Up } state = State::Down;
    bool campaignready{}, subready{};  // the steps of connecting
    bool everup{};
    TimePoint since{};     // connecting began
    TimePoint lastecho{};  // this process's own beat last came back on the subscription
    TimePoint waited{};    // since then the oldest unanswered command has waited, or the latest answer came
    size_t pending{};      // commands sent and not answered
    int retryms = LINK_RETRY_FIRST_MS;
    event* retry{};        // the next attempt to connect
    event* teardown{};     // frees what is left of a lost link, outside hiredis's callbacks
    // The callbacks of commands that failed at once, run from the loop: the code that sent one may be in the
    // middle of something its callback ends (a connection it still uses).
    std::vector<std::pair<ReplyFn, bool>> failed;  // with whether it was refused at the cap
    event* deferred{};

    // sentinel://: the sentinels asked for the master before each connect (sentinel.h); null with HOST:PORT.
    Sentinels* sentinels{};
    std::string mastername;
    bool asking{};       // a round is on; it bounds itself, so the connect's timeout waits for it
    bool rolechecked{};  // ROLE said master (not asked without sentinels)
    bool hurry{};        // the sentinels moved the master: connect again at once, not after the back-off
    TimePoint roundstart{};                // the latest round of asking the sentinels began
    TimePoint confirmed = TimePoint::max();  // the sentinels last named this master (linkconfirmed)
    bool polling{};       // a round asked with the link up, to learn whether the master is still the master
    std::string upwhere;  // the master of the latest time the link came up: another one now is a move
    // --world-replicas: the players' writes and their WAITs on a connection of their own, as Redis holds a
    // connection's later commands behind a WAIT and the presence must not wait with them.
    redisAsyncContext* store{};
    ReplicaWait rw;
    ErrorLog errors;        // the error replies' kinds logged in the last minute
    TimePoint fulllogged{};  // the cap on commands waiting was last reached, and logged
    bool everfull{};
};

namespace {

// A command on the command connection and what its answer goes to.
struct Pending {
    Link* link;
    ReplyFn done;
    std::string command;  // its name, for the log of an error reply
};

// The text a command refused at the cap is answered with (Answer::None: it was never sent).
constexpr std::string_view TOO_MANY = "too many commands waiting for Redis";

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

struct Argv {
    mutable std::vector<const char*> argv;  // hiredis takes it as non-const
    std::vector<size_t> lens;
    explicit Argv(std::initializer_list<std::string_view> args) { add(args); }
    explicit Argv(const std::vector<std::string>& args) { add(args); }
    template <typename Args>
    void add(const Args& args) {
        for (std::string_view a : args) argv.push_back(a.data()), lens.push_back(a.size());
    }
    int count() const { return int(argv.size()); }
};

// One command, binary-safe, on a blocking connection.
ReplyPtr runsync(redisContext* c, std::initializer_list<std::string_view> args) {
    const Argv a(args);
    return ReplyPtr(static_cast<redisReply*>(redisCommandArgv(c, a.count(), a.argv.data(), a.lens.data())),
                    freeReplyObject);
}

Reply replyof(const redisReply* r) {
    Reply out;
    switch (r->type) {
    case REDIS_REPLY_ERROR: out.answer = Answer::Error; break;
    case REDIS_REPLY_STATUS: out.answer = Answer::Status; break;
    case REDIS_REPLY_NIL: out.answer = Answer::Nil; break;
    case REDIS_REPLY_STRING: out.answer = Answer::Text; break;
    case REDIS_REPLY_INTEGER: out.answer = Answer::Number; break;
    default: out.answer = Answer::Other; break;
    }
    if (r->type == REDIS_REPLY_ERROR || r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) {
        out.text = std::string_view(r->str, r->len);
    }
    out.number = r->type == REDIS_REPLY_INTEGER ? r->integer : 0;
    return out;
}

// The link is lost, or connecting failed: the rest goes once the current callbacks are done, and a new
// attempt follows after the back-off. Losing a link that was up is the one line in the log.
void linkfailed(Link& l, const std::string& why) {
    if (l.state == Link::State::Up) {
        l.sest->counters.worldlinklosses++;
        std::cout << "World: lost Redis at " << l.where << " (" << why << "); playing on alone, reconnecting"
                  << std::endl;
    }
    if (l.state != Link::State::Down) {
        l.state = Link::State::Down;
        if (l.hooks.lost) l.hooks.lost();
        event_active(l.teardown, EV_TIMEOUT, 0);
    }
}

void freelink(Link& l) {
    // The pointers go first: freeing runs the callbacks of what was pending, which then see a stale context.
    redisAsyncContext* cmd = l.cmd;
    redisAsyncContext* sub = l.sub;
    redisAsyncContext* store = l.store;
    l.cmd = l.sub = l.store = nullptr;
    if (cmd != nullptr) redisAsyncFree(cmd);
    if (sub != nullptr) redisAsyncFree(sub);
    if (store != nullptr) redisAsyncFree(store);
    l.pending = 0;
    if (l.hooks.ended) l.hooks.ended();
}

void teardowncb(evutil_socket_t, short, void* ptr) {
    Link& l = *static_cast<Link*>(ptr);
    freelink(l);
    const int ms = l.hurry ? 0 : l.retryms;
    l.hurry = false;
    const timeval wait{ms / 1000, (ms % 1000) * 1000};
    evtimer_add(l.retry, &wait);
    l.retryms = std::min(2 * l.retryms, LINK_RETRY_MAX_MS);
}

void deferredcb(evutil_socket_t, short, void* ptr) {
    Link& l = *static_cast<Link*>(ptr);
    // A callback may send again, and fail again: that one waits for the next round.
    std::vector<std::pair<ReplyFn, bool>> due;
    due.swap(l.failed);
    for (auto& [done, full] : due) done(Reply{Answer::None, full ? TOO_MANY : std::string_view(), 0});
}

void fail(Link& l, ReplyFn&& done, bool full = false) {
    if (!done) return;
    l.failed.emplace_back(std::move(done), full);
    event_active(l.deferred, EV_TIMEOUT, 0);
}

Link& linkof(const redisAsyncContext* ac) { return *static_cast<Link*>(ac->data); }

void linkconnected(const redisAsyncContext* ac, int status) {
    if (status == REDIS_OK) return;
    Link& l = linkof(ac);
    // hiredis frees the context after this callback.
    const std::string why = ac->errstr;
    if (ac == l.cmd) l.cmd = nullptr;
    if (ac == l.sub) l.sub = nullptr;
    if (ac == l.store) l.store = nullptr;
    linkfailed(l, why);
}

void linkdisconnected(const redisAsyncContext* ac, int) {
    Link& l = linkof(ac);
    if (ac != l.cmd && ac != l.sub && ac != l.store) return;  // freed by us
    const std::string why = ac->err != 0 ? ac->errstr : "connection closed";
    if (ac == l.cmd) l.cmd = nullptr;
    if (ac == l.sub) l.sub = nullptr;
    if (ac == l.store) l.store = nullptr;
    linkfailed(l, why);
}

// An error reply is its command's failure, never the link's: one value that makes a command fail (a key
// that holds no number, a right the user lacks, Redis out of memory) would otherwise drop the link at every
// tick. Counted, and logged once per kind and minute.
void commanderror(Link& l, std::string_view command, std::string_view error) {
    l.sest->counters.worldcommanderrors++;
    if (!logerror(l.errors, command, error, now())) return;
    std::cout << "World: Redis at " << l.where << " refused " << command << " (" << error
              << "); counted, logged once a minute" << std::endl;
}

// Every answer on the command connection. A null reply: the connection is going, and freelink has dealt
// with the rest.
void oncommand(redisAsyncContext* ac, void* reply, void* ptr) {
    const std::unique_ptr<Pending> p(static_cast<Pending*>(ptr));
    Link& l = *p->link;
    const auto* r = static_cast<redisReply*>(reply);
    Reply out;
    if (r != nullptr && (ac == l.cmd || ac == l.store)) {
        if (l.pending > 0) l.pending--;
        l.waited = now();
        out = replyof(r);
        if (out.answer == Answer::Error) {
            // A master demoted by a failover answers writes so: the world's master is elsewhere now, which is
            // the link's matter; any other error is its command's alone.
            if (out.text.starts_with("READONLY")) {
                linkfailed(l, "Redis at " + l.where + " is a replica now");
            } else {
                commanderror(l, p->command, out.text);
            }
        }
    }
    if (p->done) p->done(out);
}

void sendon(Link& l, redisAsyncContext* ac, const Argv& a, ReplyFn done) {
    if (ac == nullptr) {
        fail(l, std::move(done));
        return;
    }
    if (l.pending >= LINK_PENDING_CAP) {
        // Redis is not keeping up: nothing more is queued. A join is refused, a level change stays in memory
        // to be written later, presence skips a tick. If Redis has stopped answering, the timeout ends the link.
        const TimePoint at = now();
        if (!l.everfull || at - l.fulllogged >= std::chrono::seconds(COMMAND_ERROR_LOG_S)) {
            std::cout << "World: " << l.pending << " commands wait for Redis at " << l.where
                      << "; joins refused and level changes kept until it catches up" << std::endl;
            l.fulllogged = at;
            l.everfull = true;
        }
        fail(l, std::move(done), true);
        return;
    }
    auto* p = new Pending{&l, std::move(done), std::string(a.lens.empty() ? "" : std::string_view(a.argv[0], a.lens[0]))};
    if (redisAsyncCommandArgv(ac, oncommand, p, a.count(), a.argv.data(), a.lens.data()) != REDIS_OK) {
        fail(l, std::move(p->done));
        delete p;
        return;
    }
    if (l.pending++ == 0) l.waited = now();
}

void sendcmd(Link& l, const Argv& a, ReplyFn done) { sendon(l, l.cmd, a, std::move(done)); }

void maybeup(Link& l) {
    if (l.state != Link::State::Connecting || !l.campaignready || !l.subready || !l.rolechecked) return;
    l.state = Link::State::Up;
    l.retryms = LINK_RETRY_FIRST_MS;
    l.lastecho = l.waited = now();
    char id[17];
    std::snprintf(id, sizeof id, "%016" PRIx64, l.self);
    if (l.everup) {
        std::cout << "World: Redis at " << l.where << " is back; process " << id << " is in the world again" << std::endl;
    } else {
        std::cout << "World: joined on Redis at " << l.where << " as process " << id << std::endl;
    }
    l.everup = true;
    const bool moved = !l.upwhere.empty() && l.upwhere != l.where;
    l.upwhere = l.where;
    if (l.hooks.up) l.hooks.up(moved);
}

void oncampaignget(Link& l, const Reply& r) {
    if (r.answer == Answer::None || r.answer == Answer::Error) return;
    if (r.answer != Answer::Text || r.text != l.campaign) {
        // Redis lost the campaign and another process stored a new one first: its players are in another
        // world now, and the presence messages of the two tell them apart by the campaign's id.
        std::cout << "World: the campaign in Redis at " << l.where
                  << " is not this process's; its players see only each other until it restarts" << std::endl;
    }
    l.campaignready = true;
    maybeup(l);
}

void oncampaignset(Link& l, const Reply& r) {
    if (r.answer == Answer::None || r.answer == Answer::Error) return;
    if (r.answer == Answer::Nil) {
        sendcmd(l, Argv({"GET", l.campaignkey}), [&l](const Reply& got) { oncampaignget(l, got); });
        return;
    }
    if (l.everup) std::cout << "World: Redis at " << l.where << " came back empty; stored the campaign again" << std::endl;
    l.campaignready = true;
    maybeup(l);
}

// Everything of the subscribed connection: the confirmations and the messages of every channel.
void onsubscription(redisAsyncContext* ac, void* reply, void* ptr) {
    Link& l = *static_cast<Link*>(ptr);
    const auto* r = static_cast<redisReply*>(reply);
    if (r == nullptr || ac != l.sub) return;
    if (r->type == REDIS_REPLY_ERROR) {
        // A subscription refused: the beat's keeps the link from coming up, and the timeout tries again.
        commanderror(l, "SUBSCRIBE", std::string_view(r->str, r->len));
        return;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_STRING) {
        return;
    }
    const std::string_view kind(r->element[0]->str, r->element[0]->len);
    const std::string_view channel(r->element[1]->str, r->element[1]->len);
    if (kind == "subscribe") {
        if (channel == l.beatchannel) {
            l.subready = true;
            maybeup(l);
        }
        return;
    }
    if (kind == "unsubscribe") {
        if (l.hooks.pushed) l.hooks.pushed(kind, channel, {});
        return;
    }
    if (kind != "message" || r->element[2]->type != REDIS_REPLY_STRING) return;
    if (l.hooks.pushed) l.hooks.pushed(kind, channel, std::string_view(r->element[2]->str, r->element[2]->len));
}

// On the subscribed connection, whose replies all go to onsubscription (hiredis keeps the callback by channel).
void sendsub(Link& l, const Argv& a, bool listen) {
    redisAsyncCommandArgv(l.sub, listen ? onsubscription : nullptr, &l, a.count(), a.argv.data(), a.lens.data());
}

void onrole(redisAsyncContext* ac, void* reply, void* ptr);

// Connects to the master's address; with sentinels, asks it first whether it is the master.
void connectmaster(Link& l) {
    for (redisAsyncContext** slot : {&l.cmd, &l.sub, &l.store}) {
        if (slot == &l.store && l.rw.replicas == 0) continue;
        redisAsyncContext* ac = redisAsyncConnect(l.host.c_str(), l.port);
        if (ac == nullptr || ac->err != 0) {
            const std::string why = ac != nullptr ? ac->errstr : "out of memory";
            if (ac != nullptr) redisAsyncFree(ac);
            linkfailed(l, why);
            return;
        }
        ac->data = &l;
        redisLibeventAttach(ac, l.sest->eb);
        redisAsyncSetConnectCallback(ac, linkconnected);
        redisAsyncSetDisconnectCallback(ac, linkdisconnected);
        *slot = ac;
    }
    // Queued now, written once connected; a refused password fails the commands after it as well.
    if (!l.password.empty()) {
        const Argv auth = l.user.empty() ? Argv({"AUTH", l.password}) : Argv({"AUTH", l.user, l.password});
        sendcmd(l, auth, nullptr);
        sendsub(l, auth, true);
        if (l.store != nullptr) sendon(l, l.store, auth, nullptr);
    }
    if (l.sentinels != nullptr && redisAsyncCommand(l.cmd, onrole, &l, "ROLE") == REDIS_OK) {
        if (l.pending++ == 0) l.waited = now();
    }
    sendsub(l, Argv({"SUBSCRIBE", l.beatchannel}), true);
    sendcmd(l, Argv({"SET", l.campaignkey, l.campaign, "NX"}), [&l](const Reply& r) { oncampaignset(l, r); });
    if (l.hooks.connecting) l.hooks.connecting();
}

void connectlink(Link& l) {
    l.state = Link::State::Connecting;
    l.since = now();
    l.campaignready = l.subready = false;
    l.rolechecked = l.sentinels == nullptr;
    if (l.sentinels != nullptr) {
        l.asking = true;
        l.roundstart = now();
        askmaster(*l.sentinels);  // answered from the loop, in sentinelfound or sentinelnone
        return;
    }
    connectmaster(l);
}

void retrycb(evutil_socket_t, short, void* ptr) { connectlink(*static_cast<Link*>(ptr)); }

// The answer to ROLE, asked first of what the sentinels named (an array, which Reply does not carry). A
// sentinel that has not heard of a failover yet names the old master, back as a replica: the next round
// starts with another sentinel.
void onrole(redisAsyncContext* ac, void* reply, void* ptr) {
    Link& l = *static_cast<Link*>(ptr);
    const auto* r = static_cast<redisReply*>(reply);
    if (r == nullptr || ac != l.cmd) return;
    if (l.pending > 0) l.pending--;
    l.waited = now();
    if (!readrolemaster(r)) {
        distrustmaster(*l.sentinels);
        linkfailed(l, "Redis at " + l.where + " is not the master");
        return;
    }
    l.rolechecked = true;
    maybeup(l);
}

void sentinelfound(Link& l, const MasterAddr& addr) {
    if (l.polling && !l.asking) {
        l.polling = false;
        if (l.state != Link::State::Up) return;
        if (addr.host == l.host && addr.port == l.port) {
            l.confirmed = l.roundstart;
            return;
        }
        // The subscription missed it (it may have died in a partition without a close): what is stored on the
        // old master now would be lost with it.
        std::cout << "World: the sentinels name " << showaddr(addr) << " as the master of " << l.mastername
                  << ", not " << l.where << std::endl;
        l.hurry = true;
        linkfailed(l, "the sentinels name another master");
        return;
    }
    l.polling = false;
    if (!l.asking || l.state != Link::State::Connecting) return;
    l.asking = false;
    l.since = now();
    l.confirmed = l.roundstart;
    if (addr.host != l.host || addr.port != l.port) {
        l.host = addr.host;
        l.port = addr.port;
        l.where = showaddr(addr);
        std::cout << "World: the sentinels name " << l.where << " as the master of " << l.mastername << std::endl;
    }
    connectmaster(l);
}

void sentinelnone(Link& l, const std::string& why) {
    l.polling = false;  // the confirmation ages: the leases it bounds run out unless a later round confirms it
    if (!l.asking) return;
    l.asking = false;
    linkfailed(l, "no sentinel named the master (" + why + ")");
}

// +switch-master: a link on the old master goes at once (what it stored would be lost with it), and the new
// one is connected to without the back-off.
void sentinelswitched(Link& l, const MasterAddr& addr) {
    std::cout << "World: the sentinels moved the master of " << l.mastername << " to " << showaddr(addr) << std::endl;
    const bool there = addr.host == l.host && addr.port == l.port;
    if (l.state == Link::State::Down) {
        if (evtimer_pending(l.retry, nullptr)) {
            evtimer_del(l.retry);
            const timeval atonce{0, 0};
            evtimer_add(l.retry, &atonce);
        } else {
            l.hurry = true;  // the teardown is on its way
        }
        return;
    }
    if (there || l.asking) return;  // on it already, or the round under way will name it
    l.hurry = true;
    linkfailed(l, "the sentinels moved the master to " + showaddr(addr));
}

// --world-replicas: the WAIT after a group of writes, on their connection.
struct Waiting {
    Link* link;
    std::shared_ptr<ReplicaGroup> group;
};

void onwait(redisAsyncContext* ac, void* reply, void* ptr) {
    const std::unique_ptr<Waiting> w(static_cast<Waiting*>(ptr));
    Link& l = *w->link;
    const auto* r = static_cast<redisReply*>(reply);
    bool replicated = false;
    if (r != nullptr && ac == l.store) {
        if (l.pending > 0) l.pending--;
        l.waited = now();
        replicated = replicasacked(r, l.rw.replicas);
        // A replica refuses WAIT: the master moved.
        if (r->type == REDIS_REPLY_ERROR) linkfailed(l, "Redis answered: " + std::string(r->str, r->len));
    }
    waitanswered(l.rw, *w->group, replicated);
}

bool sendwait(Link& l, std::shared_ptr<ReplicaGroup> group) {
    if (l.store == nullptr) return false;
    const std::string n = std::to_string(l.rw.replicas), ms = std::to_string(REPLICA_WAIT_MS);
    const Argv a({"WAIT", n, ms});
    auto* w = new Waiting{&l, std::move(group)};
    if (redisAsyncCommandArgv(l.store, onwait, w, a.count(), a.argv.data(), a.lens.data()) != REDIS_OK) {
        delete w;
        return false;
    }
    if (l.pending++ == 0) l.waited = now();
    return true;
}

// A write on the store connection, in its turn's WAIT group: a stored write (a status reply) is told once
// the WAIT has answered; anything else (a SET NX that found the key, an error, no link) at once.
void sendwrite(Link& l, const Argv& a, WriteFn done) {
    std::shared_ptr<ReplicaGroup> group = l.store != nullptr ? groupofturn(l.rw) : nullptr;
    sendon(l, l.store, a, [group, done = std::move(done)](const Reply& r) {
        if (r.answer != Answer::Status || group == nullptr) {
            done(r, true);
            return;
        }
        // The text lives during this callback only: kept for the later one.
        whenreplicated(*group, [done, text = std::string(r.text)](bool replicated) {
            Reply kept;
            kept.answer = Answer::Status;
            kept.text = text;
            done(kept, replicated);
        });
    });
}

}  // namespace

bool loadworld(const Options& opts, const std::string& user, const std::string& password,
               const std::vector<StoredRoom>& offer, std::vector<StoredRoom>* campaign, std::string* error) {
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
    if (!password.empty() && failed(user.empty() ? runsync(c.get(), {"AUTH", password})
                                                  : runsync(c.get(), {"AUTH", user, password}))) {
        return false;
    }
    // The players' records and the campaign have no expiry: a policy that evicts any key may throw them away.
    const ReplyPtr info = runsync(c.get(), {"INFO", "memory"});
    if (failed(info)) return false;
    const std::string policy =
        info->type == REDIS_REPLY_STRING ? infofield(std::string_view(info->str, info->len), "maxmemory_policy") : "";
    if (evictsplayers(policy)) {
        *error = where + " may evict the players (maxmemory-policy " + policy +
                 "); use noeviction or a volatile-* policy";
        return false;
    }
    if (!opts.worldsentinels.empty()) {
        const ReplyPtr role = runsync(c.get(), {"ROLE"});
        if (failed(role)) return false;
        if (!readrolemaster(role.get())) {
            *error = where + ", which the sentinels name as the master of " + opts.worldmaster + ", is not one";
            return false;
        }
    }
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

Link* openlink(ServerState& sest, const Options& opts, const std::string& user, const std::string& password,
               const std::string& beatchannel, uint64_t self, LinkHooks hooks) {
    auto* l = new Link;
    l->sest = &sest;
    l->hooks = std::move(hooks);
    l->host = numeric(opts.worldhost);
    l->port = opts.worldport;
    l->where = address(opts);
    l->user = user;
    l->password = password;
    l->campaign = encodecampaign(campaignrooms(sest));
    l->campaignkey = opts.worldname + ":campaign";
    l->beatchannel = beatchannel;
    l->self = self;
    l->retry = evtimer_new(sest.eb, retrycb, l);
    l->teardown = event_new(sest.eb, -1, 0, teardowncb, l);
    l->deferred = event_new(sest.eb, -1, 0, deferredcb, l);
    if (opts.worldreplicas > 0) {
        openreplicawait(l->rw, sest.eb, opts.worldreplicas,
                        [l](std::shared_ptr<ReplicaGroup> g) { return sendwait(*l, std::move(g)); });
    }
    if (!opts.worldsentinels.empty()) {
        l->confirmed = TimePoint{};
        l->mastername = opts.worldmaster;
        l->sentinels = opensentinels(sest.eb, opts, sentinelpassword(),
                                     {[l](const MasterAddr& a) { sentinelfound(*l, a); },
                                      [l](const std::string& why) { sentinelnone(*l, why); },
                                      [l](const MasterAddr& a) { sentinelswitched(*l, a); }});
    }
    return l;
}

void linkstart(Link& l) { connectlink(l); }

void closelink(Link* l) {
    if (l == nullptr) return;
    freelink(*l);
    // What failed at once and has not been told yet is told now: nobody waits for it any more, but its
    // callback may hold what it owns.
    while (!l->failed.empty()) deferredcb(-1, 0, l);
    closereplicawait(l->rw);
    closesentinels(l->sentinels);
    event_free(l->retry);
    event_free(l->teardown);
    event_free(l->deferred);
    delete l;
}

bool linkup(const Link& l) { return l.state == Link::State::Up; }

const std::string& linkwhere(const Link& l) { return l.where; }

void linksend(Link& l, std::initializer_list<std::string_view> args, ReplyFn done) {
    if (l.state == Link::State::Down) {
        fail(l, std::move(done));
        return;
    }
    sendcmd(l, Argv(args), std::move(done));
}

void linksend(Link& l, const std::vector<std::string>& args, ReplyFn done) {
    if (l.state == Link::State::Down) {
        fail(l, std::move(done));
        return;
    }
    sendcmd(l, Argv(args), std::move(done));
}

void linkwrite(Link& l, const std::vector<std::string>& args, WriteFn done) {
    if (l.rw.replicas == 0) {
        linksend(l, args, [done = std::move(done)](const Reply& r) { done(r, true); });
        return;
    }
    if (l.state == Link::State::Down) {
        fail(l, [done = std::move(done)](const Reply& r) { done(r, true); });
        return;
    }
    sendwrite(l, Argv(args), std::move(done));
}

TimePoint linkconfirmed(const Link& l) { return l.confirmed; }

int linkreplicas(const Link& l) { return l.rw.replicas; }

void linkstorecampaign(Link& l) { linksend(l, {"SET", l.campaignkey, l.campaign, "NX"}, nullptr); }

void linksubscribe(Link& l, bool subscribe, std::string_view channel) {
    sendsub(l, Argv({std::string_view(subscribe ? "SUBSCRIBE" : "UNSUBSCRIBE"), channel}), subscribe);
}

void linkheard(Link& l, TimePoint at) { l.lastecho = at; }

void linkcheck(Link& l, TimePoint start) {
    // Besides the subscription, the sentinels are asked who the master is twice a lease's renewal apart: a
    // master nobody confirms any more stops counting for the leases (linkconfirmed).
    if (l.sentinels != nullptr && l.state == Link::State::Up && !l.asking && !l.polling &&
        start - l.roundstart >= std::chrono::milliseconds(SENTINEL_POLL_MS)) {
        l.polling = true;
        l.roundstart = now();
        askmaster(*l.sentinels);
    }
    const auto timeout = std::chrono::milliseconds(LINK_TIMEOUT_MS);
    if (l.state == Link::State::Connecting && !l.asking && start - l.since > timeout) linkfailed(l, "no answer");
    if (l.state == Link::State::Up && start - l.lastecho > timeout) linkfailed(l, "no presence came back");
    if (l.state == Link::State::Up && l.pending > 0 && start - l.waited > timeout) linkfailed(l, "no answer");
}
