#include "leasebus.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "conn.h"
#include "lease.h"
#include "replyqueue.h"

namespace {

// One script call per LEASE_BATCH pids from `pids`, starting at `from`: EVAL script nkeys key... holder [ms].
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
    for (uint32_t pid : pids) l.valid.erase(pid);
    // At least one call, so that done runs from the loop even with nothing to release.
    const size_t calls = std::max<size_t>(1, (pids.size() + LEASE_BATCH - 1) / LEASE_BATCH);
    for (size_t c = 0; c < calls; c++) {
        const size_t from = c * LEASE_BATCH, count = std::min(LEASE_BATCH, pids.size() - from);
        ReplyFn fn;
        if (c + 1 == calls && done) fn = [done](const Reply&) { done(); };
        linksend(*l.link, scriptcall(l, LEASE_RELEASE, pids, from, count, false), std::move(fn));
    }
}

// An answer the scripts do not write is logged, once a minute; none, or an error, the link has logged.
bool odd(LeaseBus& l) {
    const TimePoint at = now();
    if (l.oddlogged == TimePoint{} || at - l.oddlogged >= std::chrono::seconds(REPEAT_LOG_S)) {
        l.oddlogged = at;
        std::cout << "World: a lease script was answered with what it does not write; taken as no answer"
                  << " (logged once a minute)" << std::endl;
    }
    return false;
}

// The claim script's answer for nkeys keys: false, with nothing known, when there was none or an error.
bool readclaim(LeaseBus& l, const Reply& a, size_t nkeys, std::vector<size_t>* taken) {
    if (a.answer == Answer::None || a.answer == Answer::Error) return false;
    if (a.answer == Answer::Text && decodeclaim(a.text, nkeys, taken)) return true;
    return odd(l);
}

// The renewal's, likewise.
bool readrenew(LeaseBus& l, const Reply& a, size_t nkeys, std::vector<size_t>* taken, std::vector<size_t>* retaken) {
    if (a.answer == Answer::None || a.answer == Answer::Error) return false;
    if (a.answer == Answer::Text && decoderenew(a.text, nkeys, taken, retaken)) return true;
    return odd(l);
}

// A renewal found pid held by another process, or its lease lapsed: if it is still connected here it goes.
void lost(ServerState& sest, uint32_t pid, bool elsewhere) {
    const auto it = sest.players.find(pid);
    if (it == sest.players.end() || it->second.connst == nullptr) return;
    if (elsewhere) {
        std::cout << "World: player " << pid << " is online in another process; closed here" << std::endl;
    } else {
        std::cout << "World: the lease of player " << pid << " ran out before Redis renewed it; closed here"
                  << std::endl;
    }
    queueworldreply(sest, {WorldReply::Kind::Drop, it->second.connst->id, pid, {}});
}

void renew(ServerState& sest, LeaseBus& l, const std::vector<uint32_t>& pids, Steady sent) {
    for (size_t from = 0; from < pids.size(); from += LEASE_BATCH) {
        const size_t count = std::min(LEASE_BATCH, pids.size() - from);
        const auto first = pids.begin() + long(from);
        auto batch = std::make_shared<std::vector<uint32_t>>(first, first + long(count));
        linksend(*l.link, scriptcall(l, LEASE_RENEW, pids, from, count, true),
                 [&sest, &l, batch, sent](const Reply& a) {
                     std::vector<size_t> taken, retaken;
                     if (l.released || !readrenew(l, a, batch->size(), &taken, &retaken)) return;
                     const Steady at = steadynow();
                     const Steady until = leaseuntil(sent, linkconfirmed(*l.link));
                     size_t t = 0, g = 0;
                     for (size_t i = 0; i < batch->size(); i++) {
                         const uint32_t pid = (*batch)[i];
                         const bool istaken = t < taken.size() && taken[t] == i;
                         const bool isgone = g < retaken.size() && retaken[g] == i;
                         t += istaken, g += isgone;
                         const auto v = l.valid.find(pid);
                         const Steady before = v != l.valid.end() ? v->second : Steady{};
                         if (renewed(istaken, isgone, at, before) == Renewed::Lost) {
                             if (v != l.valid.end()) l.valid.erase(v);
                             lost(sest, pid, istaken);
                             continue;
                         }
                         l.valid[pid] = std::max(before, until);
                     }
                 });
    }
}

}  // namespace

void claimlease(LeaseBus& l, uint64_t connid, uint32_t pid) {
    if (l.released) return;
    const std::vector<uint32_t> one{pid};
    const Steady sent = steadynow();
    linksend(*l.link, scriptcall(l, LEASE_CLAIM, one, 0, 1, true), [&l, connid, pid, sent](const Reply& a) {
        std::vector<size_t> taken;
        if (!readclaim(l, a, 1, &taken)) return;
        l.claims[{connid, pid}] = !taken.empty();
        // Released at the next round if the player is not connected by then, however short its stay.
        if (taken.empty() && !l.released) {
            l.claimed.push_back(pid);
            l.valid[pid] = leaseuntil(sent, linkconfirmed(*l.link));
        }
    });
}

Claimed claimfound(LeaseBus& l, uint64_t connid, uint32_t pid) {
    const auto it = l.claims.find({connid, pid});
    if (it == l.claims.end()) return Claimed::Unanswered;
    const bool elsewhere = it->second;
    l.claims.erase(it);
    return elsewhere ? Claimed::Elsewhere : Claimed::Free;
}

bool leaseheld(const LeaseBus& l, uint32_t pid, Steady at) {
    const auto v = l.valid.find(pid);
    return v != l.valid.end() && !leaselapsed(v->second, at);
}

void leasebeforetick(ServerState& sest, LeaseBus& l, TimePoint start) {
    if (l.released) return;  // the stop closes every player itself
    std::vector<uint64_t> due;
    const Steady at = steadynow();
    for (const auto& [key, conn] : sest.connst) {
        if (conn.cpid == 0 || !(conn.connf & Connf::WSACCEPTED) || (conn.connf & Connf::DISCONNECTING)) continue;
        if (!leaseheld(l, conn.cpid, at)) due.push_back(key);
    }
    if (due.empty()) return;
    for (uint64_t key : due) {
        ConnState& conn = sest.connst.at(key);
        l.valid.erase(conn.cpid);
        sendaway(sest, conn.bev, conn);
    }
    if (l.lapselogged != TimePoint{} && start - l.lapselogged < std::chrono::minutes(1)) return;
    l.lapselogged = start;
    std::cout << "World: no lease renewal answered in time for " << due.size()
              << " players; closed them here (1012) so they come back where the world can hold them"
              << " (logged once a minute)" << std::endl;
}

void leaseaftertick(ServerState& sest, LeaseBus& l, TimePoint start, const std::function<bool(uint32_t)>& keep) {
    // Players that left since the last tick: released at once, so that another process may take them, unless
    // they are back already (connected, or an upgrade of theirs waits, whose claim this release would undo),
    // or a level of theirs is still to be written, which their lease lets land.
    std::vector<uint32_t> left = std::move(sest.leftworld);
    sest.leftworld.clear();
    if (!l.released && linkup(*l.link) && !left.empty()) {
        std::vector<uint32_t> gone;
        for (uint32_t pid : left) {
            const auto it = sest.players.find(pid);
            const bool back = it != sest.players.end() && it->second.connst != nullptr;
            if (back) continue;
            if (keep(pid)) {
                l.claimed.push_back(pid);  // looked at again by the next round
            } else {
                gone.push_back(pid);
            }
        }
        if (!gone.empty()) release(l, gone, {});
    }
    if (l.released || !linkup(*l.link) || start - l.lastround < std::chrono::milliseconds(LEASE_RENEW_MS)) return;
    l.lastround = start;
    std::vector<uint32_t> renewing;
    renewing.reserve(sest.connst.size());
    for (const auto& [key, conn] : sest.connst) {
        // An upgrade still waiting for its reply keeps the lease its claim took. A join waiting to be stored
        // has none: renewing one would take its pid's lease in Redis, and the upgrade that follows, wherever
        // the front sends it, would find the pid held here.
        if (conn.cpid != 0) {
            if (!(conn.connf & Connf::DISCONNECTING)) renewing.push_back(conn.cpid);
        } else if (conn.heldpid != 0 && !conn.joining) {
            renewing.push_back(conn.heldpid);
        }
    }
    std::vector<uint32_t> had = std::move(l.claimed);
    l.claimed.clear();
    had.insert(had.end(), l.held.begin(), l.held.end());
    // Kept for what is to be written, while the lease is surely still this process's: a lapsed one is never
    // taken back, and the write then goes by the record alone (lease.h, LEVEL_WRITE).
    for (uint32_t pid : had) {
        const auto v = l.valid.find(pid);
        if (keep(pid) && v != l.valid.end() && !leaselapsed(v->second, steadynow())) renewing.push_back(pid);
    }
    std::sort(renewing.begin(), renewing.end());
    renewing.erase(std::unique(renewing.begin(), renewing.end()), renewing.end());
    std::sort(had.begin(), had.end());
    had.erase(std::unique(had.begin(), had.end()), had.end());
    std::vector<uint32_t> gone;
    std::set_difference(had.begin(), had.end(), renewing.begin(), renewing.end(), std::back_inserter(gone));
    if (!gone.empty()) release(l, gone, {});
    renew(sest, l, renewing, steadynow());
    l.held = std::move(renewing);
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
