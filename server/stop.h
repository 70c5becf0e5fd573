// The stop on SIGTERM and SIGINT, for every mode; the one place that installs the signal handlers.
// Alone there is nothing to keep: a signal ends the process as it would any other.
// --data: the loop ends; what the loop's end leaves to do commits the rest, and the stop folds the log into
// the file, closes it and says so in one line.
// --world: both game listeners close (connections are refused, so the front sends players to the other
// processes at once; the metrics port goes on), the process keeps ticking while the joins, level changes and
// resumptions in flight are stored, releases the players' leases, closes every WebSocket with 1012 (service
// restart: the page and the bot come back at once, elsewhere, as the same player) and ends the loop with one
// line in the log. A player's level still unstored when its connection closes is the world's to store all
// the same: the stop waits for it. At the bound (--drain) it gives up on Redis: every level it could not
// store is logged, one line each, and the status is 1.
// In either mode a second signal ends the process at once.
#pragma once

#include <event2/listener.h>

#include <memory>

#include "options.h"
#include "state.h"

struct Stop;
struct Store;

// Watches for SIGTERM and SIGINT on sest.eb as sest.home needs; null in memory alone. The listeners are the game port's (either may be null): a world's stop frees them
// and sets them to null.
Stop* openstop(ServerState& sest, const Options& opts, evconnlistener** l4, evconnlistener** l6);

// After the loop, before the event base goes: the signals have their default effect again.
void quietstop(Stop* stop);

// After the loop's last commit: the exit status (0 when no signal came; a world's 1 when it gave up on
// Redis; --data's 1 when levels could not be stored), the store closed (its log folded into the file when a
// signal came), and the stop freed.
int closestop(Stop* stop, const ServerState& sest, std::unique_ptr<Store> store);
