#include "subscriber.h"

#include <hiredis/adapters/libevent.h>
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "rediscall.h"

namespace {

Subscriber& of(const redisAsyncContext* ac) { return *static_cast<Subscriber*>(ac->data); }

// hiredis frees the context after these callbacks: forgotten first.
void onconnect(const redisAsyncContext* ac, int status) {
    if (status == REDIS_OK) return;
    Subscriber& s = of(ac);
    const std::string why = ac->errstr;
    if (ac == s.ac) s.ac = nullptr;
    s.hooks.failed(why);
}

void ondisconnect(const redisAsyncContext* ac, int) {
    Subscriber& s = of(ac);
    if (ac != s.ac) return;  // freed by us
    const std::string why = ac->err != 0 ? ac->errstr : "connection closed";
    s.ac = nullptr;
    s.hooks.failed(why);
}

// Everything of the subscribed connection: the confirmations and the messages of every channel.
void onsubscription(redisAsyncContext* ac, void* reply, void*) {
    Subscriber& s = of(ac);
    const auto* r = static_cast<redisReply*>(reply);
    if (r == nullptr || ac != s.ac) return;
    if (r->type == REDIS_REPLY_ERROR) {
        // A subscription refused: the beat's keeps the link from coming up, and the timeout tries again.
        s.hooks.refused("SUBSCRIBE", std::string_view(r->str, r->len));
        return;
    }
    if (r->type != REDIS_REPLY_ARRAY || r->elements < 3 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_STRING) {
        return;
    }
    const std::string_view kind(r->element[0]->str, r->element[0]->len);
    const std::string_view channel(r->element[1]->str, r->element[1]->len);
    if (kind == "subscribe") {
        if (channel == s.beatchannel) s.hooks.ready();
        return;
    }
    if (kind == "unsubscribe") {
        s.hooks.pushed(kind, channel, {});
        return;
    }
    if (kind != "message" || r->element[2]->type != REDIS_REPLY_STRING) return;
    s.hooks.pushed(kind, channel, std::string_view(r->element[2]->str, r->element[2]->len));
}

// Every reply goes to onsubscription (hiredis keeps the callback by channel). A command hiredis refuses
// leaves the subscriptions unknown, so the connection counts as failed.
void send(Subscriber& s, const Argv& a, bool listen) {
    if (s.ac == nullptr) return;
    if (redisAsyncCommandArgv(s.ac, listen ? onsubscription : nullptr, nullptr, a.count(), a.argv.data(),
                              a.lens.data()) != REDIS_OK) {
        s.hooks.failed("could not send " + std::string(a.name()));
    }
}

}  // namespace

bool connectsubscriber(Subscriber& s, event_base* eb, const std::string& host, int port, const Argv* auth,
                       std::string* why) {
    redisAsyncContext* ac = redisAsyncConnect(host.c_str(), port);
    if (ac == nullptr || ac->err != 0) {
        *why = ac != nullptr ? ac->errstr : "out of memory";
        if (ac != nullptr) redisAsyncFree(ac);
        return false;
    }
    ac->data = &s;
    redisLibeventAttach(ac, eb);
    redisAsyncSetConnectCallback(ac, onconnect);
    redisAsyncSetDisconnectCallback(ac, ondisconnect);
    s.ac = ac;
    // Queued now, written once connected; a refused password fails the commands after it as well.
    if (auth != nullptr) send(s, *auth, true);
    send(s, Argv({"SUBSCRIBE", s.beatchannel}), true);
    return true;
}

void subscribe(Subscriber& s, bool on, std::string_view channel) {
    send(s, Argv({std::string_view(on ? "SUBSCRIBE" : "UNSUBSCRIBE"), channel}), on);
}
