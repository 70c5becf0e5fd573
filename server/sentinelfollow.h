// --world sentinel://: the link follows the master the sentinels name. Before every connect they are asked
// where it is (sentinel.h); a ROLE that says the address is not the master's makes the next round start
// with another sentinel; +switch-master moves the link at once.
#pragma once

#include "options.h"
#include "state.h"

struct Link;
struct SentinelFollow;
struct event_base;

// Ties the link to the sentinels of opts (their names looked up now, blocking, at start); before linkstart.
// Null without sentinels.
SentinelFollow* followsentinels(event_base* eb, const Options& opts, Link& link);

// After each tick that started at `start`: with the link up, the sentinels are asked again every
// SENTINEL_POLL_MS, besides the subscription (which may die in a partition without a close): one that names
// this master confirms it (linkconfirm), one that names another moves the link at once.
void pollsentinels(SentinelFollow* follow, TimePoint start);

// Frees the sentinels' connections; before the link is closed. Null is ignored.
void closefollow(SentinelFollow* follow);
