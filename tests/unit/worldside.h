// A process's side of world "w" in a unit test: its lease table and roster over a link, wired into the
// harness's state as the bus wires them, with the event the world's replies are given from.
#pragma once

#include <event2/event.h>

#include <cstdint>

#include "harness.h"
#include "lease.h"
#include "leasebus.h"
#include "link.h"
#include "rosterbus.h"
#include "worldreply.h"

inline void wireworld(Harness& h, Link* link, uint64_t self, LeaseBus& lease, RosterBus& roster) {
    lease.link = link;
    lease.world = "w";
    lease.holder = leaseholder(self);
    roster.link = link;
    roster.world = "w";
    roster.where = linkwhere(*link);
    roster.lease = &lease;
    h.sest.home = Home::World;
    h.sest.roster = &roster;
    h.sest.replyev = event_new(h.sest.eb, -1, 0, worldrepliescb, &h.sest);
}

// Undoes wireworld, and closes the link.
inline void unwireworld(Harness& h, Link* link) {
    h.sest.roster = nullptr;
    closelink(link);
    event_free(h.sest.replyev);
    h.sest.replyev = nullptr;
}
