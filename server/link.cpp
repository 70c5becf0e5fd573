#include "link.h"

#include <event2/event.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <utility>

#include "answerlater.h"
#include "campaign.h"
#include "rediscall.h"
#include "redischeck.h"
#include "subscriber.h"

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
    uint64_t self{};

    // Two connections: a subscribed one takes no other commands (subscriber.h). --world-replicas: the
    // players' writes and their WAITs on a third (`writes`), as Redis holds a connection's later commands
    // behind a WAIT and the presence must not wait with them.
    redisAsyncContext* cmd{};
    Subscriber sub;
    redisAsyncContext* writes{};
    bool withwrites{};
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
    AnswerLater failed;    // the answers of commands that failed at once

    // sentinel:// (sentinelfollow.h): where the master is, asked before each connect; empty with HOST:PORT.
    MasterHooks master;
    bool asking{};       // a round is on; it bounds itself, so the connect's timeout waits for it
    Steady roundstart{};               // the round the connect waits for began
    Steady confirmed = Steady::max();  // the sentinels last named this master (linkconfirmed)
    std::string upwhere;  // the master of the latest time the link came up: another one now is a move
    std::string runid, uprunid;  // Redis's run_id (INFO server) now and then: another one at the same address too
    bool rolechecked{};  // ROLE said master (not asked without sentinels)
    bool hurry{};        // the sentinels moved the master: connect again at once, not after the back-off
    ErrorLog errors;        // the error replies' kinds logged in the last minute
    TimePoint fulllogged{};  // the cap on commands waiting was last reached, and logged
    bool everfull{};
};

namespace {

// A command on one of the link's connections and what its answer goes to.
struct Pending {
    Link* link;
    ReplyFn done;
    std::string command;  // its name, for the log of an error reply
    bool errorscounted;
};

// The text a command refused at the cap is answered with (Answer::None: it was never sent).
constexpr std::string_view TOO_MANY = "too many commands waiting for Redis";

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
    redisAsyncContext* sub = l.sub.ac;
    redisAsyncContext* writes = l.writes;
    l.cmd = l.sub.ac = l.writes = nullptr;
    if (cmd != nullptr) redisAsyncFree(cmd);
    if (sub != nullptr) redisAsyncFree(sub);
    if (writes != nullptr) redisAsyncFree(writes);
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

// From the loop: Answer::None, with the reason when it was the cap.
void fail(Link& l, ReplyFn&& done, bool full = false) {
    answerlater(l.failed, std::move(done), full ? TOO_MANY : std::string_view());
}

Link& linkof(const redisAsyncContext* ac) { return *static_cast<Link*>(ac->data); }

// A connection of ours that hiredis frees after this callback: forgotten first.
void forget(Link& l, const redisAsyncContext* ac) {
    if (ac == l.cmd) l.cmd = nullptr;
    if (ac == l.writes) l.writes = nullptr;
}

void linkconnected(const redisAsyncContext* ac, int status) {
    if (status == REDIS_OK) return;
    Link& l = linkof(ac);
    const std::string why = ac->errstr;
    forget(l, ac);
    linkfailed(l, why);
}

void linkdisconnected(const redisAsyncContext* ac, int) {
    Link& l = linkof(ac);
    if (ac != l.cmd && ac != l.writes) return;  // freed by us
    const std::string why = ac->err != 0 ? ac->errstr : "connection closed";
    forget(l, ac);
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

// Every answer on the command and the writes connections. A null reply: the connection is going, and
// freelink has dealt with the rest.
void oncommand(redisAsyncContext* ac, void* reply, void* ptr) {
    const std::unique_ptr<Pending> p(static_cast<Pending*>(ptr));
    Link& l = *p->link;
    const auto* r = static_cast<redisReply*>(reply);
    Reply out;
    if (r != nullptr && (ac == l.cmd || ac == l.writes)) {
        if (l.pending > 0) l.pending--;
        l.waited = now();
        out = replyof(r);
        if (out.answer == Answer::Error && p->errorscounted) {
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

redisAsyncContext* lineof(const Link& l, Line line) { return line == Line::Writes ? l.writes : l.cmd; }

void sendon(Link& l, const Sending& how, const Argv& a, ReplyFn done) {
    redisAsyncContext* ac = lineof(l, how.line);
    if (ac == nullptr) {
        fail(l, std::move(done));
        return;
    }
    if (how.capped && l.pending >= LINK_PENDING_CAP) {
        // Redis is not keeping up: nothing more is queued. A join is refused, a level change stays in memory
        // to be written later, presence skips a tick. If Redis has stopped answering, the timeout ends the link.
        const TimePoint at = now();
        if (!l.everfull || at - l.fulllogged >= std::chrono::seconds(REPEAT_LOG_S)) {
            std::cout << "World: " << l.pending << " commands wait for Redis at " << l.where
                      << "; joins refused and level changes kept until it catches up" << std::endl;
            l.fulllogged = at;
            l.everfull = true;
        }
        fail(l, std::move(done), true);
        return;
    }
    auto* p = new Pending{&l, std::move(done), std::string(a.name()), how.errorscounted};
    if (redisAsyncCommandArgv(ac, oncommand, p, a.count(), a.argv.data(), a.lens.data()) != REDIS_OK) {
        fail(l, std::move(p->done));
        delete p;
        return;
    }
    if (l.pending++ == 0) l.waited = now();
}

void sendcmd(Link& l, const Argv& a, ReplyFn done) { sendon(l, Sending{}, a, std::move(done)); }

void maybeup(Link& l) {
    if (l.state != Link::State::Connecting || !l.campaignready || !l.subready || !l.rolechecked) return;
    l.state = Link::State::Up;
    l.retryms = LINK_RETRY_FIRST_MS;
    l.lastecho = l.waited = now();
    const std::string id = processid(l.self);
    if (l.everup) {
        std::cout << "World: Redis at " << l.where << " is back; process " << id << " is in the world again" << std::endl;
    } else {
        std::cout << "World: joined on Redis at " << l.where << " as process " << id << std::endl;
    }
    l.everup = true;
    // Another master, or another Redis behind the same address (a managed endpoint that failed over, a Redis
    // restarted from an older file): what it holds may lack this process's latest writes.
    const bool moved = (!l.upwhere.empty() && l.upwhere != l.where) ||
                       (!l.uprunid.empty() && !l.runid.empty() && l.runid != l.uprunid);
    l.upwhere = l.where;
    if (!l.runid.empty()) l.uprunid = l.runid;
    if (l.hooks.up) l.hooks.up(moved);
}

void oncampaignget(Link& l, const Reply& r) {
    if (r.answer == Answer::None || r.answer == Answer::Error) return;
    const bool foreign = r.answer != Answer::Text || r.text != l.campaign;
    // Redis lost the campaign and another process stored a new one first: this process joins that one
    // (worldwatch.h), with the line that says so.
    if (l.hooks.campaign) l.hooks.campaign(foreign);
    l.campaignready = true;
    maybeup(l);
}

void oncampaignset(Link& l, const Reply& r) {
    if (r.answer == Answer::None || r.answer == Answer::Error) return;
    if (r.answer == Answer::Nil) {
        sendcmd(l, Argv({"GET", l.campaignkey}), [&l](const Reply& got) { oncampaignget(l, got); });
        return;
    }
    if (l.hooks.campaign) l.hooks.campaign(false);
    if (l.everup) std::cout << "World: Redis at " << l.where << " came back empty; stored the campaign again" << std::endl;
    l.campaignready = true;
    maybeup(l);
}

void onrole(redisAsyncContext* ac, void* reply, void* ptr);

// A command connection to the master's address; null with *why when it cannot be made.
redisAsyncContext* connectone(Link& l, std::string* why) {
    redisAsyncContext* ac = redisAsyncConnect(l.host.c_str(), l.port);
    if (ac == nullptr || ac->err != 0) {
        *why = ac != nullptr ? ac->errstr : "out of memory";
        if (ac != nullptr) redisAsyncFree(ac);
        return nullptr;
    }
    ac->data = &l;
    redisLibeventAttach(ac, l.sest->eb);
    redisAsyncSetConnectCallback(ac, linkconnected);
    redisAsyncSetDisconnectCallback(ac, linkdisconnected);
    return ac;
}

// Connects to the master's address; with sentinels, asks it first whether it is the master.
void connectmaster(Link& l) {
    const Argv auth = authargs(l.user, l.password);
    std::string why;
    l.cmd = connectone(l, &why);
    if (l.cmd == nullptr ||
        !connectsubscriber(l.sub, l.sest->eb, l.host, l.port, l.password.empty() ? nullptr : &auth, &why) ||
        (l.withwrites && (l.writes = connectone(l, &why)) == nullptr)) {
        linkfailed(l, why);
        return;
    }
    // Queued now, written once connected; a refused password fails the commands after it as well.
    if (!l.password.empty()) {
        sendcmd(l, auth, nullptr);
        if (l.writes != nullptr) sendon(l, Sending{Line::Writes}, auth, nullptr);
    }
    if (l.master.ask) {
        if (redisAsyncCommand(l.cmd, onrole, &l, "ROLE") != REDIS_OK) {
            linkfailed(l, "could not send ROLE");
            return;
        }
        if (l.pending++ == 0) l.waited = now();
    }
    // Answered before the campaign's, so known when the link comes up.
    l.runid.clear();
    sendcmd(l, Argv({"INFO", "server"}), [&l](const Reply& r) {
        if (r.answer == Answer::Text) l.runid = infofield(r.text, "run_id");
    });
    sendcmd(l, Argv({"SET", l.campaignkey, l.campaign, "NX"}), [&l](const Reply& r) { oncampaignset(l, r); });
    if (l.state == Link::State::Down) return;  // a command refused above: the teardown is on its way
    if (l.hooks.connecting) l.hooks.connecting();
}

void connectlink(Link& l) {
    l.state = Link::State::Connecting;
    l.since = now();
    l.campaignready = l.subready = false;
    l.rolechecked = !l.master.ask;
    if (l.master.ask) {
        l.asking = true;
        l.roundstart = steadynow();
        l.master.ask();  // answered from the loop, with linkmasterat or linknomaster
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
        if (l.master.distrust) l.master.distrust();
        linkfailed(l, "Redis at " + l.where + " is not the master");
        return;
    }
    l.rolechecked = true;
    maybeup(l);
}

}  // namespace

Link* openlink(ServerState& sest, const Options& opts, const std::string& user, const std::string& password,
               const std::string& beatchannel, uint64_t self, LinkHooks hooks) {
    auto* l = new Link;
    l->sest = &sest;
    l->hooks = std::move(hooks);
    l->host = numerichost(opts.worldhost);
    l->port = opts.worldport;
    l->where = hostport(opts.worldhost, opts.worldport);
    l->user = user;
    l->password = password;
    l->campaign = encodecampaign(campaignrooms(sest));
    l->campaignkey = opts.worldname + ":campaign";
    l->sub.beatchannel = beatchannel;
    l->sub.hooks.ready = [l] {
        l->subready = true;
        maybeup(*l);
    };
    l->sub.hooks.pushed = [l](std::string_view kind, std::string_view channel, std::string_view payload) {
        if (l->hooks.pushed) l->hooks.pushed(kind, channel, payload);
    };
    l->sub.hooks.failed = [l](const std::string& why) { linkfailed(*l, why); };
    l->sub.hooks.refused = [l](std::string_view command, std::string_view error) { commanderror(*l, command, error); };
    l->self = self;
    l->withwrites = opts.worldreplicas > 0;
    l->retry = evtimer_new(sest.eb, retrycb, l);
    l->teardown = event_new(sest.eb, -1, 0, teardowncb, l);
    openanswerlater(l->failed, sest.eb);
    return l;
}

void linkstart(Link& l) { connectlink(l); }

void closelink(Link* l) {
    if (l == nullptr) return;
    freelink(*l);
    closeanswerlater(l->failed);  // what failed at once and has not been told yet is told now
    event_free(l->retry);
    event_free(l->teardown);
    delete l;
}

bool linkup(const Link& l) { return l.state == Link::State::Up; }

const std::string& linkwhere(const Link& l) { return l.where; }

namespace {
void send(Link& l, const Sending& how, const Argv& args, ReplyFn done) {
    if (l.state == Link::State::Down) {
        fail(l, std::move(done));
        return;
    }
    sendon(l, how, args, std::move(done));
}
}  // namespace

void linksend(Link& l, std::initializer_list<std::string_view> args, ReplyFn done) {
    send(l, Sending{}, Argv(args), std::move(done));
}

void linksend(Link& l, const std::vector<std::string>& args, ReplyFn done) {
    send(l, Sending{}, Argv(args), std::move(done));
}

void linksend(Link& l, const Sending& how, const std::vector<std::string>& args, ReplyFn done) {
    send(l, how, Argv(args), std::move(done));
}

bool linkcansend(const Link& l, Line line) { return l.state != Link::State::Down && lineof(l, line) != nullptr; }

void linkdrop(Link& l, const std::string& why) { linkfailed(l, why); }

const std::string& linkcampaign(const Link& l) { return l.campaign; }

void linkadoptcampaign(Link& l, std::string campaign) { l.campaign = std::move(campaign); }

void linkstorecampaign(Link& l) { linksend(l, {"SET", l.campaignkey, l.campaign, "NX"}, nullptr); }

void linksubscribe(Link& l, bool on, std::string_view channel) { subscribe(l.sub, on, channel); }

void linkheard(Link& l, TimePoint at) { l.lastecho = at; }

void linkcheck(Link& l, TimePoint start) {
    const auto timeout = std::chrono::milliseconds(LINK_TIMEOUT_MS);
    if (l.state == Link::State::Connecting && !l.asking && start - l.since > timeout) linkfailed(l, "no answer");
    if (l.state == Link::State::Up && start - l.lastecho > timeout) linkfailed(l, "no presence came back");
    if (l.state == Link::State::Up && l.pending > 0 && start - l.waited > timeout) linkfailed(l, "no answer");
}

void linkfollow(Link& l, MasterHooks hooks) {
    l.master = std::move(hooks);
    l.confirmed = Steady{};  // nothing counts until the sentinels have named the master
}

void linkconfirm(Link& l, Steady roundstart) { l.confirmed = std::max(l.confirmed, roundstart); }

Steady linkconfirmed(const Link& l) { return l.confirmed; }

bool linkwaitsformaster(const Link& l) { return l.asking && l.state == Link::State::Connecting; }

bool linkisat(const Link& l, const std::string& host, uint16_t port) { return host == l.host && port == l.port; }

void linkmasterat(Link& l, const std::string& host, uint16_t port) {
    if (!linkwaitsformaster(l)) return;
    l.asking = false;
    l.since = now();
    l.confirmed = l.roundstart;
    if (!linkisat(l, host, port)) {
        l.host = host;
        l.port = port;
        l.where = hostport(host, port);
    }
    connectmaster(l);
}

void linknomaster(Link& l, const std::string& why) {
    if (!l.asking) return;
    l.asking = false;
    linkfailed(l, why);
}

void linkmastermoved(Link& l, const std::string& host, uint16_t port, const std::string& shown) {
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
    if (linkisat(l, host, port) || l.asking) return;  // on it already, or the round under way will name it
    l.hurry = true;
    linkfailed(l, "the sentinels moved the master to " + shown);
}
