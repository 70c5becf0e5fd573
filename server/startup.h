// Start-up and the event loop: the campaign, the metrics port when asked for, the tick timer and the two
// listeners of the game port.
#pragma once

#include <event2/listener.h>

#include <string>

#include "options.h"
#include "state.h"

// Runs the server until the IPv4 listener reports an accept error it cannot survive or, with --data,
// SIGTERM or SIGINT comes (the clean stop: the last commit, the log folded into the file, one line), or, with
// --world, the stop that hands the players back to the world has ended (stop.h). Returns the process exit
// status: 0 after the loop, 1 when the metrics port (bound first) or the game port cannot be bound, the last
// commit of a clean stop fails or a world's stop gave up on Redis, -1 without an event base.
int startserver(const Options& opts);

// The line start-up writes to standard error once the game port listens, in every mode: the version, the
// commit, the port and how the players are kept (alone, in a file, in a world).
std::string startline(const Options& opts);

// Keeps the memory of the tick's messages in the process between ticks (start-up calls it).
void tunememory();

// Error callbacks of the IPv4 and IPv6 listeners. Running out of descriptors (or of kernel memory) only
// pauses accepting for ACCEPT_PAUSE_S; any other error on the IPv4 listener ends the loop. ptr is the ServerState,
// the listeners' own user pointer.
void accept_error_cb(evconnlistener* listener, void* ptr);
void accept_error_cb6(evconnlistener* listener, void* ptr);
