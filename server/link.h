// --world: the link to the world's Redis, hiredis on the game's event loop. Connections (a subscribed one
// takes no other commands; with --world-replicas one more for the players' writes), connected in the
// background and made anew whenever Redis has gone; the campaign checked against the world's each time; the
// commands waiting for an answer, with their cap; the link's health. It knows nothing of players, presence,
// replicas or sentinels: those send commands through it and get their answers back through the callbacks
// they give (rosterbus.h, presencebus.h, replicawrite.h), and sentinelfollow.h tells it where the master is.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "reply.h"
#include "state.h"

struct Link;

// What the users of the link are told of its life. Each may be empty.
struct LinkHooks {
    std::function<void()> connecting;  // a new connection: what is sent now goes before anything else
    // Connected, the campaign checked and the beat channel subscribed; `moved`: on another master than the
    // last time (a failover, the sentinels naming another, another Redis behind the same address: its
    // run_id): it may lack what this process wrote last.
    std::function<void(bool moved)> up;
    std::function<void()> lost;        // taken for lost: nothing more is sent until it is back
    std::function<void()> ended;       // its connections freed (lost, or closing): the subscriptions ended too
    // Connecting found the campaign in Redis: whether it is another than this process's (a second world).
    std::function<void(bool foreign)> campaign;
    // A message on a channel the subscribed connection listens to, or the confirmation of an unsubscribe.
    std::function<void(std::string_view kind, std::string_view channel, std::string_view payload)> pushed;
};

// The link on sest.eb for the campaign sest has (the world's), listening on `beatchannel` from the first.
// `self` is the process's id, as the log shows it. It connects once linkstart is called, and then in the
// background whenever Redis has gone. It logs in as `user` with `password` (AUTH) when it has one: the
// default user when `user` is empty. The password is never shown.
Link* openlink(ServerState& sest, const Options& opts, const std::string& user, const std::string& password,
               const std::string& beatchannel, uint64_t self, LinkHooks hooks);
void linkstart(Link& link);

// Frees the link: the callbacks of what still waits run with Answer::None first. Before the event base goes.
void closelink(Link* link);

// Connected, and the connecting steps done.
bool linkup(const Link& link);

// host:port as the log shows it.
const std::string& linkwhere(const Link& link);

// The link's connections that take commands: the command connection, and with --world-replicas the one
// of the players' writes, whose WAIT must count those writes only, and which Redis holds behind each WAIT.
enum class Line { Commands, Writes };

// How a command goes: on which line; whether it is refused at LINK_PENDING_CAP; whether an error reply is
// the command's failure, counted and logged by the link, or left to `done` alone.
struct Sending {
    Line line = Line::Commands;
    bool capped = true;
    bool errorscounted = true;
};

// A command, binary-safe; `done` (which may be empty) gets its answer. An error reply is that command's
// failure: the link stays, the error is counted and logged once per kind and minute (but READONLY, which
// says the master has moved: the link goes). With LINK_PENDING_CAP commands waiting for their answers Redis
// is not keeping up: the command is not sent, and `done` gets Answer::None with the reason (logged once a
// minute). The first two go on the command connection, as every command does but the players' writes.
void linksend(Link& link, std::initializer_list<std::string_view> args, ReplyFn done);
void linksend(Link& link, const std::vector<std::string>& args, ReplyFn done);
void linksend(Link& link, const Sending& how, const std::vector<std::string>& args, ReplyFn done);

// What is sent on `line` now goes on a connection (the link is not down, and has that line): its answer
// comes from Redis, not from the link's failing at once.
bool linkcansend(const Link& link, Line line);

// Taken for lost now, as if Redis had stopped answering: `why` goes in the log line of a link that was up.
void linkdrop(Link& link, const std::string& why);

// The world's campaign as this process has it, in the bytes Redis keeps; `adopt` makes another one it
// (the world's, after this process's own lost: worldwatch.h), which it stores and compares from then on.
const std::string& linkcampaign(const Link& link);
void linkadoptcampaign(Link& link, std::string campaign);

// Stores the world's campaign again if Redis has none (set-if-absent: every process of the world has the
// same one), as it does whenever it connects.
void linkstorecampaign(Link& link);

// SUBSCRIBE or UNSUBSCRIBE one channel on the subscribed connection; what comes goes to LinkHooks::pushed.
void linksubscribe(Link& link, bool subscribe, std::string_view channel);

// This process's own beat came back at `at`: the subscription works.
void linkheard(Link& link, TimePoint at);

// After each tick that started at `start`: a link that has not answered for LINK_TIMEOUT_MS is taken for lost.
void linkcheck(Link& link, TimePoint start);

// sentinel:// (sentinelfollow.h): where the master is, asked before every connect. `ask` starts a round,
// answered with linkmasterat or linknomaster; `distrust` is told when ROLE says the address given is not the
// master's. Set before linkstart; without it the link connects to the address it was opened with.
struct MasterHooks {
    std::function<void()> ask;
    std::function<void()> distrust;
};
void linkfollow(Link& link, MasterHooks hooks);
// A round for the master is what the link waits for.
bool linkwaitsformaster(const Link& link);
// host:port is the master's address the link connects to now.
bool linkisat(const Link& link, const std::string& host, uint16_t port);
// The round named the master: connected to (its ROLE asked first), when the link waits for one.
void linkmasterat(Link& link, const std::string& host, uint16_t port);
// The round named none: the link is lost, and tries again after the back-off.
void linknomaster(Link& link, const std::string& why);
// A round begun at `roundstart` named the master the link is on, while it was up.
void linkconfirm(Link& link, Steady roundstart);
// When the sentinels last named the master the link is on (the start of the round that did), or
// Steady::max() with HOST:PORT, where nobody else can name another: a lease there counts from no later.
Steady linkconfirmed(const Link& link);
// The master moved to host:port (`shown` as the log shows it): a link on the old one goes at once (what it
// stored would be lost with it), and the new one is connected to without the back-off.
void linkmastermoved(Link& link, const std::string& host, uint16_t port, const std::string& shown);
