// The tick: every TICK_INTERVAL_US, spawn and move the started players, handle the exit cell and send each
// of them its view message.
#pragma once

#include <event2/util.h>

#include "state.h"

// The timer callback; ptr is the ServerState. It arms sest.tickev for the next tick before it returns.
void dispatch(evutil_socket_t fd, short what, void* ptr);

// When the tick after one due at `deadline` is due, given the time its work ended: one interval after the
// deadline while that is still ahead, as a steady timer would; once that has passed, at `end`, at once, and
// the deadlines count on from there. A tick that ran long is followed by the next without a whole interval's
// sleep, and a run of late ticks is never followed by a burst that catches up. A deadline more than an
// interval ahead (the clock was set back) becomes one interval from `end`.
TimePoint nextdeadline(TimePoint deadline, TimePoint end, std::chrono::nanoseconds interval);

// Arms sest.tickev for sest.tickdeadline, which `current` (the clock now) is taken against.
void armnexttick(ServerState& sest, TimePoint current);

// One tick as if the clock read `start` when it began. Tests steer the measured step through this.
void runtick(ServerState& sest, TimePoint start);
