#include "worldstop.h"

#include "leasebus.h"
#include "rosterbus.h"

InFlight worldinflight(const ServerState& sest) {
    InFlight f;
    if (sest.roster == nullptr) return f;
    size_t waiting = 0;
    for (const auto& [key, conn] : sest.connst) {
        if (conn.heldpid != 0) waiting++;
    }
    f.resumes = sest.roster->asking.size();
    f.joins = waiting > f.resumes ? waiting - f.resumes : 0;
    f.levels = sest.roster->unsaved.size();
    return f;
}

std::vector<std::pair<uint32_t, uint16_t>> worldunstored(const ServerState& sest) {
    if (sest.roster == nullptr) return {};
    return {sest.roster->unsaved.begin(), sest.roster->unsaved.end()};
}

uint64_t worldlevelsstored(const ServerState& sest) { return sest.roster != nullptr ? sest.roster->stored : 0; }

void worldrelease(ServerState& sest, std::function<void()> done) {
    if (sest.roster == nullptr || sest.roster->lease == nullptr) {
        done();  // no leases: nothing to wait for
        return;
    }
    releaseleases(sest, *sest.roster->lease, std::move(done));
}
