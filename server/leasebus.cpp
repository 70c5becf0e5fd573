#include "leasebus.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "lease.h"
#include "replyqueue.h"

namespace {

// One script call per LEASE_BATCH pids from `pids`, starting at `from`: EVAL script nkeys connid... holder [ms].
std::vector<std::string> scriptcall(const LeaseBus& l, const char* script, const std::vector<uint32_t>& pids,
                                    size_t from, size_t count, bool withlife) {
    std::vector<std::string> args{"EVAL", script, std::to_string(count)};
    for (size_t i = from; i < from + count; i++) args.push_back(onlinekey(l.world, pids[i]));
    args.push_back(l.holder);
    if (withlife) args.push_back(std::to_string(LEASE_MS));
    return args;
}

// Releases the leases of pids; `done` (may be empty) runs once, after the last batch's answer.
void release(LeaseBus& l, const std::vector<uint32_t>& pids, std::function<void()> done) {
    // At least one call, so that done runs from the loop even with nothing to release.
    const size_t calls = std::max<size_t>(1, (pids.size() + LEASE_BATCH - 1) / LEASE_BATCH);
    for (size_t c = 0; c < calls; c++) {
        const size_t from = c * LEASE_BATCH, count = std::min(LEASE_BATCH, pids.size() - from);
        ReplyFn fn;
        if (c + 1 == calls && done) fn = [done](const Reply&) { done(); };
        linksend(*l.link, scriptcall(l, LEASE_RELEASE, pids, from, count, false), std::move(fn));
    }
}

// The claim script's answer for nkeys keys: false, with nothing known, when there was none or an error (the
// link has logged that); an answer the script does not write is logged too, once a minute.
bool readclaim(LeaseBus& l, const Reply& a, size_t nkeys, std::vector<size_t>* taken) {
    if (a.answer == Answer::None || a.answer == Answer::Error) return false;
    if (a.answer == Answer::Text && decodeclaim(a.text, nkeys, taken)) return true;
    const TimePoint at = now();
    if (l.oddlogged == TimePoint{} || at - l.oddlogged >= std::chrono::seconds(REPEAT_LOG_S)) {
        l.oddlogged = at;
        std::cout << "World: a lease claim was answered with what its script does not write; taken as no answer"
                  << " (logged once a minute)" << std::endl;
    }
    return false;
}

// A renewal found these of its pids held by another process: whichever of them is still connected here goes.
void lost(ServerState& sest, const std::vector<uint32_t>& pids) {
    for (uint32_t pid : pids) {
        const auto it = sest.players.find(pid);
        if (it == sest.players.end() || it->second.connst == nullptr) continue;
        std::cout << "World: player " << pid << " is online in another process; closed here" << std::endl;
        queueworldreply(sest, {WorldReply::Kind::Drop, it->second.connst->id, pid, {}});
    }
}

void renew(ServerState& sest, LeaseBus& l, const std::vector<uint32_t>& pids) {
    for (size_t from = 0; from < pids.size(); from += LEASE_BATCH) {
        const size_t count = std::min(LEASE_BATCH, pids.size() - from);
        const auto first = pids.begin() + long(from);
        auto batch = std::make_shared<std::vector<uint32_t>>(first, first + long(count));
        linksend(*l.link, scriptcall(l, LEASE_CLAIM, pids, from, count, true),
                 [&sest, &l, batch](const Reply& a) {
                     std::vector<size_t> taken;
                     if (l.released || !readclaim(l, a, batch->size(), &taken)) return;
                     std::vector<uint32_t> gone;
                     for (size_t i : taken) gone.push_back((*batch)[i]);
                     lost(sest, gone);
                 });
    }
}

}  // namespace

void claimlease(LeaseBus& l, uint64_t connid, uint32_t pid) {
    if (l.released) return;
    const std::vector<uint32_t> one{pid};
    linksend(*l.link, scriptcall(l, LEASE_CLAIM, one, 0, 1, true), [&l, connid, pid](const Reply& a) {
        std::vector<size_t> taken;
        if (!readclaim(l, a, 1, &taken)) return;
        l.claims[{connid, pid}] = !taken.empty();
        // Released at the next round if the player is not connected by then, however short its stay.
        if (taken.empty() && !l.released) l.claimed.push_back(pid);
    });
}

bool heldelsewhere(LeaseBus& l, uint64_t connid, uint32_t pid) {
    const auto it = l.claims.find({connid, pid});
    if (it == l.claims.end()) return false;
    const bool elsewhere = it->second;
    l.claims.erase(it);
    return elsewhere;
}

void leaseaftertick(ServerState& sest, LeaseBus& l, TimePoint start, const std::function<bool(uint32_t)>& asking) {
    // Players that left since the last tick: released at once, so that another process may take them, unless
    // they are back already (connected, or an upgrade of theirs waits, whose claim this release would undo).
    std::vector<uint32_t> left = std::move(sest.leftworld);
    sest.leftworld.clear();
    if (!l.released && linkup(*l.link) && !left.empty()) {
        std::vector<uint32_t> gone;
        for (uint32_t pid : left) {
            const auto it = sest.players.find(pid);
            const bool back = it != sest.players.end() && it->second.connst != nullptr;
            if (!back && !asking(pid)) gone.push_back(pid);
        }
        if (!gone.empty()) release(l, gone, {});
    }
    if (l.released || !linkup(*l.link) || start - l.lastround < std::chrono::milliseconds(LEASE_RENEW_MS)) return;
    l.lastround = start;
    std::vector<uint32_t> connected;
    connected.reserve(sest.connst.size());
    for (const auto& [key, conn] : sest.connst) {
        // An upgrade still waiting for its reply keeps the lease its claim took (so does a join waiting to be
        // stored, briefly: its player's upgrade comes next, here).
        if (conn.cpid != 0 || conn.heldpid != 0) connected.push_back(conn.cpid != 0 ? conn.cpid : conn.heldpid);
    }
    std::sort(connected.begin(), connected.end());
    connected.erase(std::unique(connected.begin(), connected.end()), connected.end());
    std::vector<uint32_t> had = std::move(l.claimed);
    l.claimed.clear();
    had.insert(had.end(), l.held.begin(), l.held.end());
    std::sort(had.begin(), had.end());
    had.erase(std::unique(had.begin(), had.end()), had.end());
    std::vector<uint32_t> gone;
    std::set_difference(had.begin(), had.end(), connected.begin(), connected.end(), std::back_inserter(gone));
    if (!gone.empty()) release(l, gone, {});
    renew(sest, l, connected);
    l.held = std::move(connected);
}

void releaseleases(ServerState& sest, LeaseBus& l, std::function<void()> done) {
    l.released = true;
    std::vector<uint32_t> all = l.held;
    all.insert(all.end(), l.claimed.begin(), l.claimed.end());
    l.claimed.clear();
    for (const auto& [key, conn] : sest.connst) {
        if (conn.cpid != 0) all.push_back(conn.cpid);
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    l.held.clear();
    release(l, all, std::move(done));
}
