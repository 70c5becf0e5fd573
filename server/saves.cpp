#include "saves.h"

#include <event2/event.h>

#include "rosterbus.h"

namespace {

// Asks for the commit at the end of this loop turn: the event goes to the back of the queue of callbacks
// that are due now, behind the reads of this turn. Tests without an event call committurn themselves.
void askcommit(ServerState& sest) {
    if (sest.commitev != nullptr) event_active(sest.commitev, 0, 0);
}

}  // namespace

void holdjoin(ServerState& sest, ConnState& conn, uint64_t connid, uint32_t pid, const char* request) {
    switch (sest.home) {
    case Home::Memory: return;
    case Home::Store:
        conn.heldpid = pid;
        sest.heldjoins.push_back({connid, pid, request});
        askcommit(sest);
        return;
    case Home::World:
        conn.heldpid = pid;
        storejoin(sest, connid, pid, request);
        return;
    }
}

void notelevel(ServerState& sest, const Player& player) {
    switch (sest.home) {
    case Home::Memory: return;
    case Home::Store:
        sest.levelchanges.push_back(player.pid);
        askcommit(sest);
        return;
    case Home::World: storelevel(sest, player); return;
    }
}
