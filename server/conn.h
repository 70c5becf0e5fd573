// Connections and the HTTP front door: accepting sockets, the per-connection record, teardown, and the
// first message of every connection (join, stats and upgrade requests).
#pragma once

#include <event2/bufferevent.h>
#include <event2/listener.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "state.h"

// libevent callbacks; ptr is the ServerState.
void onconnect(evconnlistener* listener, evutil_socket_t fd, sockaddr* address, int socklen, void* ptr);
void onsocketread(bufferevent* bev, void* ptr);
void onsocketwrite(bufferevent* bev, void* ptr);
void onsocketevent(bufferevent* bev, short events, void* ptr);

// The one teardown: unbinds the player (who keeps its level), erases the record and frees bev. Neither may
// be used afterwards; a caller walking connst must step past the record first.
void disconnect(bufferevent* bev, ServerState& sest);

// Frees the connection's player as a teardown does (unbound, out of its room, xp kept); cpid becomes 0.
void unbind(ServerState& sest, ConnState& conn);

void send_stats(bufferevent* bev, ServerState& sest);

// What a greeting asks for, decided by substring tests on the NUL-terminated text alone.
enum class Greeting { Upgrade, Join, Stats, Wrong };
Greeting classify(const char* text, size_t nbytes);

// The number after "canijoinpls=" or "pid=": leading space, a sign, decimal digits; the low 32 bits of
// the value saturated to a signed 64-bit integer (so -1 and 4294967295 are the same).
uint32_t readnumber(const char* text);

// "HTTP/1.1 200 OK" with the body, as the join and stats replies have it.
std::string httpreply(const std::string& body);

// The greeting dispatch of a connection in Connf::RESET; text holds nbytes bytes and a NUL after them.
void greet(ServerState& sest, bufferevent* bev, ConnState& conn, const char* text, size_t nbytes);
