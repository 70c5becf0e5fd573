// --world: the link to the world's Redis, hiredis on the game's event loop. Two connections (a subscribed one
// takes no other commands), connected in the background and made anew whenever Redis has gone; the
// campaign checked against the world's each time; the commands waiting for an answer, with their cap; the
// link's health. It knows nothing of players or presence: those send commands through it and get their
// answers back through the callbacks they give (rosterbus.h, presencebus.h).
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "state.h"
#include "store.h"

struct Link;

// What came back for one command.
enum class Answer {
    None,    // no answer: no link to send it on, or the link went before Redis answered
    Error,   // an error reply (text holds it)
    Status,  // a status reply such as OK
    Nil,     // nothing: a SET NX that found the key, a GET of a missing key
    Text,    // a bulk string (text holds it)
    Number,  // an integer (number holds it)
    Other,   // anything else
};
struct Reply {
    Answer answer = Answer::None;
    // Valid during the callback only. With Answer::None: empty when there was no link, else why the command
    // was not sent (the cap on commands waiting).
    std::string_view text;
    long long number{};
};

// Runs once per command, always from the loop and never inside the call that sent it: with the answer, or
// with Answer::None when there was no link or it went first.
using ReplyFn = std::function<void(const Reply&)>;

// What the users of the link are told of its life. Each may be empty.
struct LinkHooks {
    std::function<void()> connecting;  // a new connection: what is sent now goes before anything else
    // Connected, the campaign checked and the beat channel subscribed; `moved`: on another master than the
    // last time (a failover, or the sentinels naming another): what it holds may lack this process's writes.
    std::function<void(bool moved)> up;
    std::function<void()> lost;        // taken for lost: nothing more is sent until it is back
    std::function<void()> ended;       // its connections freed (lost, or closing): the subscriptions ended too
    // A message on a channel the subscribed connection listens to, or the confirmation of an unsubscribe.
    std::function<void(std::string_view kind, std::string_view channel, std::string_view payload)> pushed;
};

// Start-up: connects to the world's Redis (blocking, at most LINK_START_TIMEOUT_S a step) and takes the
// world's campaign: the one stored there, or else `offer`, stored if absent, so that of processes starting
// together one campaign wins and every one loads it. False with *error (one line) when Redis cannot be
// reached or refuses, or holds a value that is not a campaign of this server, or may evict keys without
// expiry (an allkeys-* maxmemory-policy), which would lose players. It logs in as `user` with `password`
// (AUTH) when it has one: the default user when `user` is empty. The password is never shown.
bool loadworld(const Options& opts, const std::string& user, const std::string& password,
               const std::vector<StoredRoom>& offer, std::vector<StoredRoom>* campaign, std::string* error);

// The link on sest.eb for the campaign sest has (the world's), listening on `beatchannel` from the first.
// `self` is the process's id, as the log shows it. It connects once linkstart is called, and then in the
// background whenever Redis has gone.
Link* openlink(ServerState& sest, const Options& opts, const std::string& user, const std::string& password,
               const std::string& beatchannel, uint64_t self, LinkHooks hooks);
void linkstart(Link& link);

// Frees the link: the callbacks of what still waits run with Answer::None first. Before the event base goes.
void closelink(Link* link);

// Connected, and the connecting steps done.
bool linkup(const Link& link);

// host:port as the log shows it.
const std::string& linkwhere(const Link& link);

// A command on the command connection, binary-safe; `done` (which may be empty) gets its answer. An error
// reply is that command's failure: the link stays, the error is counted and logged once per kind and
// minute. With LINK_PENDING_CAP commands waiting for their answers Redis is not keeping up: the command is
// not sent, and `done` gets Answer::None with the reason (logged once a minute).
void linksend(Link& link, std::initializer_list<std::string_view> args, ReplyFn done);
void linksend(Link& link, const std::vector<std::string>& args, ReplyFn done);

// A write of the world's players (a join, a level). With --world-replicas N it goes on a connection of its own
// and `done` gets a stored write's answer once the WAIT of its turn (replicawait.h) has answered too,
// `replicated` false when fewer than N replicas have it; anything but a status reply comes at once. Without
// replicas it is linksend, `replicated` always true.
using WriteFn = std::function<void(const Reply&, bool replicated)>;
void linkwrite(Link& link, const std::vector<std::string>& args, WriteFn done);

// When the sentinels last named the master the link is on: the start of the round that did (sentinel://), or
// TimePoint::max() with HOST:PORT, where nobody else can name another. A lease there counts from no later.
TimePoint linkconfirmed(const Link& link);

// --world-replicas N, 0 without.
int linkreplicas(const Link& link);

// Stores the world's campaign again if Redis has none (set-if-absent: every process of the world has the
// same one), as it does whenever it connects.
void linkstorecampaign(Link& link);

// SUBSCRIBE or UNSUBSCRIBE one channel on the subscribed connection; what comes goes to LinkHooks::pushed.
void linksubscribe(Link& link, bool subscribe, std::string_view channel);

// This process's own beat came back at `at`: the subscription works.
void linkheard(Link& link, TimePoint at);

// After each tick that started at `start`: a link that has not answered for LINK_TIMEOUT_MS is taken for lost;
// with sentinels, every SENTINEL_POLL_MS they are asked whether the master is still this one.
void linkcheck(Link& link, TimePoint start);
