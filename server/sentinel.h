// --world sentinel://...: finding the world's Redis through Redis Sentinel. The sentinels are asked in turn
// for the master's address (SENTINEL get-master-addr-by-name MASTER); one of them is followed on the
// +switch-master channel, so a failover is heard of as soon as the sentinels decide it. The replies are read
// by the pure functions below; the asking runs on the game's loop with hiredis's async client and never
// blocks it (sentinel names are looked up once, at start). The password of the sentinels, when they have
// one, comes from MAZE_WORLD_SENTINEL_PASSWORD and is never logged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "options.h"

struct event_base;
struct redisReply;

// A master's address as the sentinels give it: a numeric IPv4 or IPv6 address and a port.
struct MasterAddr {
    std::string host;
    uint16_t port = 0;
    bool operator==(const MasterAddr&) const = default;
};

// "10.0.0.2:6379", "[::1]:6379": as the log shows an address.
std::string showaddr(const MasterAddr& addr);

// The answer to SENTINEL get-master-addr-by-name: true with *addr for a two-string array of a numeric
// address and a port; else false with *why (one line): an unknown master (nil), an error reply, a name the
// loop would have to look up, or anything else.
bool readmasteraddr(const redisReply* reply, MasterAddr* addr, std::string* why);

// A +switch-master message ("MASTER OLDIP OLDPORT NEWIP NEWPORT"): true with *to when it is about `master`
// and well formed.
bool readswitchmaster(std::string_view payload, std::string_view master, MasterAddr* to);

// MAZE_WORLD_SENTINEL_PASSWORD, or empty when it is not set.
std::string sentinelpassword();

// Start-up, blocking (at most LINK_START_TIMEOUT_S per step and sentinel): the sentinels asked in turn until
// one names a master. False with *error (one line, no password) when none does.
bool askmastersync(const Options& opts, const std::string& password, MasterAddr* addr, std::string* error);

// What the asking reports, always from the loop, never inside askmaster().
struct SentinelHooks {
    std::function<void(const MasterAddr&)> found;        // a round ended with this address
    std::function<void(const std::string& why)> none;    // every sentinel failed; why the last did
    std::function<void(const MasterAddr&)> switched;     // +switch-master for our master, to this address
};

struct Sentinels;

// Looks the sentinels' names up (blocking, at start), and watches +switch-master on one of them from the
// first round that finds the master on.
Sentinels* opensentinels(event_base* eb, const Options& opts, const std::string& password, SentinelHooks hooks);

// One round: each sentinel in turn, from the one that answered last, until one names the master (found) or
// all have failed or not answered within SENTINEL_ASK_MS (none). A round already going is left to end.
void askmaster(Sentinels& s);

// The address of the last round was not a master (ROLE said otherwise): the next round starts with the
// next sentinel, as that one may be in a minority that has not heard of the failover.
void distrustmaster(Sentinels& s);

// Frees the connections and the timers; before the event base is freed. Null is ignored.
void closesentinels(Sentinels* s);
