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

void holdjoin(ServerState& sest, ConnState& conn, uint64_t key, uint32_t pid, const char* request) {
    if (sest.roster != nullptr) {
        conn.heldpid = pid;
        storejoin(sest, key, pid, request);
        return;
    }
    if (sest.store == nullptr) return;
    conn.heldpid = pid;
    sest.heldjoins.push_back({key, pid, request});
    askcommit(sest);
}

void notelevel(ServerState& sest, const Player& player) {
    if (sest.roster != nullptr) storelevel(sest, player);
    if (sest.store == nullptr) return;
    sest.levelchanges.push_back(player.pid);
    askcommit(sest);
}
