// Connections: the record's life from accept to teardown, and the callbacks of its buffered socket. A read
// goes to the greeting or to the frame loop, and this file carries out the teardown they ask for.
#pragma once

#include <event2/bufferevent.h>
#include <event2/listener.h>

#include <string_view>

#include "state.h"

// libevent callbacks; ptr is the ServerState.
void onconnect(evconnlistener* listener, evutil_socket_t fd, sockaddr* address, int socklen, void* ptr);
void onsocketread(bufferevent* bev, void* ptr);
void onsocketwrite(bufferevent* bev, void* ptr);
void onsocketevent(bufferevent* bev, short events, void* ptr);

// The one teardown: unbinds the player (who keeps its level), erases the record and frees bev. Neither may
// be used afterwards; a caller walking connst must step past the record first.
void disconnect(bufferevent* bev, ServerState& sest);

// A player's WebSocket closed with 1012 (service restart): the page and the bot come back at once, as the same
// player, on whichever process takes it. Its player leaves the game here now (the tick skips it from now on);
// the connection goes once the frame is out.
void sendaway(ServerState& sest, bufferevent* bev, ConnState& conn);

// Frees every connection without a teardown each: for the end of the process, when nobody is left to tell.
void closeall(ServerState& sest);
