// --world: the link's subscribed connection. Redis takes no other commands on a connection that subscribes,
// so the beat channel and the levels' channels have one of their own: connected with the link's others
// (link.h), its confirmations and messages read here and handed to the link's hooks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

struct event_base;
struct redisAsyncContext;
struct Argv;

struct SubscriberHooks {
    std::function<void()> ready;  // the beat channel's subscription is confirmed
    // A message on a channel listened to, or the confirmation of an unsubscribe (payload empty).
    std::function<void(std::string_view kind, std::string_view channel, std::string_view payload)> pushed;
    std::function<void(const std::string& why)> failed;  // the connection failed or went, or a command was refused
    std::function<void(std::string_view command, std::string_view error)> refused;  // an error reply
};

struct Subscriber {
    redisAsyncContext* ac{};
    std::string beatchannel;
    SubscriberHooks hooks;
};

// Connects to host:port on eb and queues AUTH (when `auth` is given) and the beat channel's SUBSCRIBE. False
// with *why when the connection cannot be made.
bool connectsubscriber(Subscriber& s, event_base* eb, const std::string& host, int port, const Argv* auth,
                       std::string* why);

// SUBSCRIBE or UNSUBSCRIBE one channel; nothing without a connection (connecting subscribes anew).
void subscribe(Subscriber& s, bool on, std::string_view channel);
