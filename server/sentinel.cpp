/*
 * Finds the address of a Redis master by asking its sentinels, with blocking calls at start-up and
 * with callbacks on the event loop later. A round on the loop asks one sentinel at a time, moves
 * on when one fails, and ends at the first usable address or once the whole list has failed; an
 * event of its own then hands the outcome to the hooks. A successful round also starts the
 * subscription that reports a switch of master. Round and subscription share one state object,
 * reached through each connection's data pointer, and a callback whose connection is no longer the
 * current one does nothing.
 */
#include "sentinel.h"

#include <arpa/inet.h>
#include <event2/event.h>
#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "rediscall.h"
#include "state.h"

namespace {

bool numericip(const std::string& host) {
    if (host.find('\0') != std::string::npos) return false;  // inet_pton would read up to it only
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Plain decimal 1 to 65535, as the sentinels write ports.
bool readportnumber(std::string_view text, uint16_t* port) {
    // Five digits at most keep v within 99999, so the sum below cannot overflow before the range
    // check. A leading zero is refused, and port 0 with it.
    if (text.empty() || text.size() > 5 || text[0] == '0') return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v > 65535) return false;
    *port = uint16_t(v);
    return true;
}

// A view into the reply's own memory: it must not outlive the reply. The length comes from the
// reply, so a NUL inside the text is kept and numericip can refuse it.
std::string_view text(const redisReply* r) { return std::string_view(r->str, r->len); }

}  // namespace

std::string showaddr(const MasterAddr& addr) { return hostport(addr.host, addr.port); }

// Sets *addr only on success and *why only on failure, so a bad answer leaves the caller's earlier
// address as it was.
bool readmasteraddr(const redisReply* r, MasterAddr* addr, std::string* why) {
    if (r == nullptr) {
        *why = "no answer";
        return false;
    }
    if (r->type == REDIS_REPLY_NIL) {
        *why = "it does not know the master";
        return false;
    }
    if (r->type == REDIS_REPLY_ERROR) {
        *why = "it answered: " + std::string(text(r));
        return false;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_STRING) {
        *why = "it answered something else than an address";
        return false;
    }
    // The loop cannot wait for a resolver: a sentinel that announces names (resolve-hostnames) is not followed.
    const std::string_view host = text(r->element[0]);
    MasterAddr a;
    // The copy is cut short, so an overlong answer costs little memory; the size check on the full
    // text then refuses it.
    a.host.assign(host.substr(0, INET6_ADDRSTRLEN));
    if (host.size() >= INET6_ADDRSTRLEN || !numericip(a.host) || !readportnumber(text(r->element[1]), &a.port)) {
        *why = "it answered an address that is not a numeric one with a port";
        return false;
    }
    *addr = std::move(a);
    return true;
}

bool readswitchmaster(std::string_view payload, std::string_view master, MasterAddr* to) {
    std::string_view words[5];
    size_t n = 0;
    while (true) {
        const size_t space = payload.find(' ');
        // Checked before the store: a sixth word would be written past the array. Two spaces in a
        // row give an empty word and are refused below.
        if (n == 5) return false;
        words[n] = payload.substr(0, space);
        if (words[n++].empty()) return false;
        if (space == std::string_view::npos) break;
        payload = payload.substr(space + 1);
    }
    if (n != 5 || words[0] != master || words[3].size() >= INET6_ADDRSTRLEN) return false;
    MasterAddr a;
    a.host.assign(words[3]);
    if (!numericip(a.host) || !readportnumber(words[4], &a.port)) return false;
    *to = std::move(a);
    return true;
}

// ---- start-up ----------------------------------------------------------------------------------------------

std::string sentinelpassword() {
    const char* secret = std::getenv("MAZE_WORLD_SENTINEL_PASSWORD");
    return secret != nullptr ? secret : "";
}

// Blocks, so it is for use before the loop runs. The sentinels are tried in the order of the
// options and the first usable address wins; *error carries only the last failure.
bool askmastersync(const Options& opts, const std::string& password, MasterAddr* addr, std::string* error) {
    const timeval limit{LINK_START_TIMEOUT_S, 0};
    std::string why = "no sentinel";
    for (const Options::Endpoint& e : opts.worldsentinels) {
        const std::string where = "sentinel at " + showaddr({e.host, e.port});
        std::unique_ptr<redisContext, void (*)(redisContext*)> c(redisConnectWithTimeout(e.host.c_str(), e.port, limit),
                                                                  redisFree);
        if (c == nullptr || c->err != 0) {
            why = where + ": " + (c != nullptr ? c->errstr : "out of memory");
            continue;
        }
        // The limit given at connect covers the connecting alone; this one bounds each command, so
        // a sentinel that accepts and then stays silent cannot hold up the start.
        redisSetTimeout(c.get(), limit);
        if (!password.empty()) {
            const ReplyPtr r = runsync(c.get(), authargs("", password));
            if (r == nullptr || r->type == REDIS_REPLY_ERROR) {
                why = where + ": " + (r == nullptr ? std::string(c->errstr) : "it answered: " + std::string(text(r.get())));
                continue;
            }
        }
        const ReplyPtr r = runsync(c.get(), Argv({"SENTINEL", "get-master-addr-by-name", opts.worldmaster}));
        std::string whynot;
        if (r == nullptr) {
            why = where + ": " + c->errstr;
        } else if (!readmasteraddr(r.get(), addr, &whynot)) {
            why = where + ": " + whynot;
        } else {
            return true;
        }
    }
    *error = "no sentinel named the master " + opts.worldmaster + " (" + why + ")";
    return false;
}

// ---- on the loop --------------------------------------------------------------------------------------------

struct Sentinels {
    event_base* eb{};
    std::vector<MasterAddr> at;  // numeric, looked up at start
    std::string master;
    std::string password;  // never logged
    SentinelHooks hooks;

    // The round.
    redisAsyncContext* ask{};
    // True from askmaster until onreport, so also while a finished round still waits for the loop
    // to report it.
    bool asking{};
    size_t first{};    // the sentinel a round starts with: the one that answered last
    size_t current{};  // the one being asked
    // Sentinels that failed in this round; the round is lost when it reaches the size of the list.
    size_t tried{};
    std::string why;   // the last failure of the round
    bool found{};
    MasterAddr result;
    event* deadline{};  // the current sentinel's SENTINEL_ASK_MS
    event* report{};    // the round's end, handed to the loop

    // The watch on +switch-master.
    redisAsyncContext* watch{};
    size_t watching{};
    // Pending during the pause after a lost watch; onreport starts no watch meanwhile.
    event* rewatch{};
};

namespace {

// Valid from the moment connectto sets data, which it does before it registers any callback.
Sentinels& of(const redisAsyncContext* ac) { return *static_cast<Sentinels*>(ac->data); }

// A connection to sentinel i on the loop, with its two callbacks, and its AUTH queued first when the
// sentinels have a password (its answer goes to `onauth`). Null with *why when it cannot be made.
redisAsyncContext* connectto(Sentinels& s, size_t i, redisConnectCallback* onconnect,
                             redisDisconnectCallback* ondisconnect, redisCallbackFn* onauth, std::string* why) {
    redisAsyncContext* ac = redisAsyncConnect(s.at[i].host.c_str(), s.at[i].port);
    if (ac == nullptr || ac->err != 0) {
        *why = ac != nullptr ? ac->errstr : "out of memory";
        // A failed connect may still return a context that holds the error, and that one has to be
        // freed here.
        if (ac != nullptr) redisAsyncFree(ac);
        return nullptr;
    }
    ac->data = &s;
    redisLibeventAttach(ac, s.eb);
    redisAsyncSetConnectCallback(ac, onconnect);
    redisAsyncSetDisconnectCallback(ac, ondisconnect);
    // hiredis sends commands in the order they were queued, even those queued before the
    // connection is up, so AUTH goes ahead of whatever the caller queues next.
    if (!s.password.empty()) {
        const Argv auth = authargs("", s.password);
        if (redisAsyncCommandArgv(ac, onauth, nullptr, auth.count(), auth.argv.data(), auth.lens.data()) != REDIS_OK) {
            *why = "cannot send AUTH";
            redisAsyncFree(ac);
            return nullptr;
        }
    }
    return ac;
}

// The hooks are not called from here: a round can fail while askmaster is still on the stack, or
// inside a hiredis callback. Activating the event puts the report off until the loop runs it.
void endround(Sentinels& s, bool found) {
    evtimer_del(s.deadline);
    s.found = found;
    event_active(s.report, EV_TIMEOUT, 0);
}

// failone and askone call each other; s.tried bounds the depth when one sentinel after another
// fails at once.
void askone(Sentinels& s);

// The current sentinel failed: the next is asked, or the round ends. `freeing`: the context is still ours to
// free (hiredis frees it itself after a failed connect or a disconnect).
void failone(Sentinels& s, const std::string& why, bool freeing) {
    redisAsyncContext* ac = s.ask;
    // Cleared before the free, which runs the pending callbacks with a null reply and may run the
    // disconnect callback: they find another context than theirs and return, so one failure is not
    // counted twice.
    s.ask = nullptr;
    if (freeing && ac != nullptr) redisAsyncFree(ac);
    evtimer_del(s.deadline);
    s.why = "sentinel at " + showaddr(s.at[s.current]) + ": " + why;
    // With three sentinels and first at 1, the round asks 1, 2 and 0, then ends as not found.
    if (++s.tried == s.at.size()) {
        endround(s, false);
        return;
    }
    s.current = (s.current + 1) % s.at.size();
    askone(s);
}

void onaskconnect(const redisAsyncContext* ac, int status) {
    Sentinels& s = of(ac);
    if (status == REDIS_OK || ac != s.ask) return;
    failone(s, ac->errstr, false);
}

void onaskdisconnect(const redisAsyncContext* ac, int) {
    Sentinels& s = of(ac);
    if (ac != s.ask) return;  // freed by us
    failone(s, ac->err != 0 ? ac->errstr : "connection closed", false);
}

void onauth(redisAsyncContext* ac, void* reply, void*) {
    Sentinels& s = of(ac);
    const auto* r = static_cast<redisReply*>(reply);
    // A null reply means the connection is going down, which the disconnect callback handles. An
    // accepted AUTH needs no action, as the question is already queued.
    if (r == nullptr || ac != s.ask || r->type != REDIS_REPLY_ERROR) return;
    // The question queued behind it fails too; the answer to AUTH says why.
    failone(s, "it answered: " + std::string(text(r)), true);
}

void onaddr(redisAsyncContext* ac, void* reply, void*) {
    Sentinels& s = of(ac);
    const auto* r = static_cast<redisReply*>(reply);
    if (r == nullptr || ac != s.ask) return;
    std::string why;
    if (!readmasteraddr(r, &s.result, &why)) {
        failone(s, why, true);
        return;
    }
    // Cleared first, so that onaskdisconnect takes the coming free for our own and not for a
    // failure.
    s.ask = nullptr;
    redisAsyncFree(ac);  // inside its callback: hiredis frees it once the callback is done
    s.first = s.current;
    endround(s, true);
}

void askone(Sentinels& s) {
    std::string why;
    redisAsyncContext* ac = connectto(s, s.current, onaskconnect, onaskdisconnect, onauth, &why);
    if (ac == nullptr) {
        // Nothing to free: connectto has freed its context already and s.ask is still null.
        failone(s, why, false);
        return;
    }
    // Set before the question is queued, so that failone can find the context and free it.
    s.ask = ac;
    const Argv ask({"SENTINEL", "get-master-addr-by-name", s.master});
    if (redisAsyncCommandArgv(ac, onaddr, nullptr, ask.count(), ask.argv.data(), ask.lens.data()) != REDIS_OK) {
        failone(s, "cannot send the question", true);
        return;
    }
    // Split into seconds and microseconds: 1500 ms would give 1 and 500000. One wait covers
    // connecting, AUTH and the question, and it is armed anew for each sentinel.
    const timeval wait{SENTINEL_ASK_MS / 1000, (SENTINEL_ASK_MS % 1000) * 1000};
    evtimer_add(s.deadline, &wait);
}

void ondeadline(evutil_socket_t, short, void* ptr) {
    Sentinels& s = *static_cast<Sentinels*>(ptr);
    if (s.ask != nullptr) failone(s, "no answer within " + std::to_string(SENTINEL_ASK_MS) + " ms", true);
}

void startwatch(Sentinels& s);

void onreport(evutil_socket_t, short, void* ptr) {
    Sentinels& s = *static_cast<Sentinels*>(ptr);
    // Cleared before the hooks run, so that a hook may start the next round itself.
    s.asking = false;
    if (!s.found) {
        s.hooks.none(s.why);
        return;
    }
    // Only when there is no watch and no pause is running. It begins with the sentinel that has
    // just answered, as that one is known to be reachable.
    if (s.watch == nullptr && !evtimer_pending(s.rewatch, nullptr)) {
        s.watching = s.first;
        startwatch(s);
    }
    s.hooks.found(s.result);
}

// The watch is lost: another sentinel is watched after a pause, so a dead one is not hammered.
void losewatch(Sentinels& s, bool freeing) {
    redisAsyncContext* ac = s.watch;
    // Cleared before the free for the same reason as in failone: otherwise onwatchdisconnect would
    // count the loss again.
    s.watch = nullptr;
    if (freeing && ac != nullptr) redisAsyncFree(ac);
    const timeval wait{LINK_RETRY_MAX_MS / 1000, (LINK_RETRY_MAX_MS % 1000) * 1000};
    evtimer_add(s.rewatch, &wait);
}

void onwatchconnect(const redisAsyncContext* ac, int status) {
    Sentinels& s = of(ac);
    if (status != REDIS_OK && ac == s.watch) losewatch(s, false);
}

void onwatchdisconnect(const redisAsyncContext* ac, int) {
    Sentinels& s = of(ac);
    if (ac == s.watch) losewatch(s, false);
}

// Serves as the callback of both AUTH and SUBSCRIBE, and hiredis calls it again for each message
// published. An error to either command gives up this watch.
void onwatch(redisAsyncContext* ac, void* reply, void*) {
    Sentinels& s = of(ac);
    const auto* r = static_cast<redisReply*>(reply);
    if (r == nullptr || ac != s.watch) return;
    if (r->type == REDIS_REPLY_ERROR) {
        losewatch(s, true);
        return;
    }
    // The channel name in element 1 is not looked at, since only one channel is subscribed. The
    // confirmation fails the type check, its third element being a number.
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 3 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[2]->type != REDIS_REPLY_STRING || text(r->element[0]) != "message") {
        return;  // the confirmation, or AUTH's OK
    }
    MasterAddr to;
    // Switches of other masters that the same sentinels follow fail the name check and are
    // ignored. This hook runs inside the hiredis callback, not from an event as the round's hooks
    // do.
    if (readswitchmaster(text(r->element[2]), s.master, &to)) s.hooks.switched(to);
}

void startwatch(Sentinels& s) {
    std::string why;
    redisAsyncContext* ac = connectto(s, s.watching, onwatchconnect, onwatchdisconnect, onwatch, &why);
    if (ac == nullptr) {
        losewatch(s, false);
        return;
    }
    s.watch = ac;
    if (redisAsyncCommand(ac, onwatch, nullptr, "SUBSCRIBE +switch-master") != REDIS_OK) losewatch(s, true);
}

void onrewatch(evutil_socket_t, short, void* ptr) {
    Sentinels& s = *static_cast<Sentinels*>(ptr);
    if (s.watch != nullptr) return;
    // Wraps around the list; a single sentinel is simply tried again.
    s.watching = (s.watching + 1) % s.at.size();
    startwatch(s);
}

}  // namespace

// Connects to nothing yet: the first askmaster does. The options must name at least one sentinel,
// as the indexes are taken modulo the list's size. The caller owns the result and ends it with
// closesentinels.
Sentinels* opensentinels(event_base* eb, const Options& opts, const std::string& password, SentinelHooks hooks) {
    auto* s = new Sentinels;
    s->eb = eb;
    for (const Options::Endpoint& e : opts.worldsentinels) s->at.push_back({numerichost(e.host), e.port});
    s->master = opts.worldmaster;
    s->password = password;
    s->hooks = std::move(hooks);
    s->deadline = evtimer_new(eb, ondeadline, s);
    // Has neither a descriptor nor a timeout, so it runs only when endround activates it.
    s->report = event_new(eb, -1, 0, onreport, s);
    s->rewatch = evtimer_new(eb, onrewatch, s);
    return s;
}

// A call during a round is dropped, as the report of that round will serve it too.
void askmaster(Sentinels& s) {
    if (s.asking) return;
    s.asking = true;
    s.tried = 0;
    s.current = s.first;
    askone(s);
}

// Makes the next round start one sentinel further on, for instance at 0 after 2 of three. A round
// already running is not moved, and if it succeeds it sets first again.
void distrustmaster(Sentinels& s) { s.first = (s.first + 1) % s.at.size(); }

// Accepts null and calls no hook, even when a report was due. Not to be called from the switched
// hook: inside a hiredis callback the free is put off, and the callbacks it runs would then read
// the deleted state.
void closesentinels(Sentinels* s) {
    if (s == nullptr) return;
    // The pointers go first: freeing runs the callbacks of what was pending, which then see no context of ours.
    redisAsyncContext* ask = s->ask;
    redisAsyncContext* watch = s->watch;
    s->ask = s->watch = nullptr;
    if (ask != nullptr) redisAsyncFree(ask);
    if (watch != nullptr) redisAsyncFree(watch);
    event_free(s->deadline);
    event_free(s->report);
    event_free(s->rewatch);
    delete s;
}
