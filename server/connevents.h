// The callbacks of a connection's buffered socket, from accept on: a read goes to the greeting or to the
// frame loop, and what they ask for (a teardown, a close once the output is out) is carried out with conn.h.
#pragma once

#include <event2/bufferevent.h>
#include <event2/listener.h>

#include "state.h"

// libevent callbacks; ptr is the ServerState.
void onconnect(evconnlistener* listener, evutil_socket_t fd, sockaddr* address, int socklen, void* ptr);
void onsocketread(bufferevent* bev, void* ptr);
void onsocketwrite(bufferevent* bev, void* ptr);
void onsocketevent(bufferevent* bev, short events, void* ptr);
