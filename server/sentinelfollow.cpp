/*
 * Carries the sentinels' answers to the link and the link's questions to the sentinels, through
 * hooks that all hold one heap-allocated record. A round starts either because the link asks for
 * an address or because a tick polls while the link is up. Both kinds end in the same two hooks,
 * so the polling flag and whether the link is waiting decide what an answer means.
 */
#include "sentinelfollow.h"

#include <iostream>
#include <string>
#include <utility>

#include "link.h"
#include "sentinel.h"

struct SentinelFollow {
    Link* link{};
    Sentinels* sentinels{};
    std::string master;  // its name, for the log
    bool polling{};      // a round asked with the link up
    TimePoint pollstart{};  // by the tick's clock, for the pace
    Steady pollbegan{};     // by the leases' clock, for the confirmation
};

namespace {

void found(SentinelFollow& f, const MasterAddr& addr) {
    Link& l = *f.link;
    const bool poll = std::exchange(f.polling, false);
    // If the link was lost while the poll was out, the answer is not wasted: it falls through and
    // serves the waiting link like one it asked for.
    if (poll && !linkwaitsformaster(l)) {
        if (!linkup(l)) return;
        if (linkisat(l, addr.host, addr.port)) {
            linkconfirm(l, f.pollbegan);
            return;
        }
        std::cout << "World: the sentinels name " << showaddr(addr) << " as the master of " << f.master << ", not "
                  << linkwhere(l) << std::endl;
        linkmastermoved(l, addr.host, addr.port, showaddr(addr));
        return;
    }
    if (!linkwaitsformaster(l)) return;
    // Only the log line depends on this; a waiting link gets the address even when it is
    // unchanged.
    if (!linkisat(l, addr.host, addr.port)) {
        std::cout << "World: the sentinels name " << showaddr(addr) << " as the master of " << f.master << std::endl;
    }
    linkmasterat(l, addr.host, addr.port);
}

void none(SentinelFollow& f, const std::string& why) {
    // After a poll the confirmation ages: the leases it bounds run out unless a later round confirms it.
    if (std::exchange(f.polling, false) && !linkwaitsformaster(*f.link)) return;
    linknomaster(*f.link, "no sentinel named the master (" + why + ")");
}

// Leaves polling set: a round still under way ends in found or none, which clear it.
void switched(SentinelFollow& f, const MasterAddr& addr) {
    std::cout << "World: the sentinels moved the master of " << f.master << " to " << showaddr(addr) << std::endl;
    linkmastermoved(*f.link, addr.host, addr.port, showaddr(addr));
}

}  // namespace

SentinelFollow* followsentinels(event_base* eb, const Options& opts, Link& link) {
    if (opts.worldsentinels.empty()) return nullptr;
    auto* f = new SentinelFollow;
    f->link = &link;
    f->master = opts.worldmaster;
    f->sentinels = opensentinels(eb, opts, sentinelpassword(),
                                 {[f](const MasterAddr& a) { found(*f, a); },
                                  [f](const std::string& why) { none(*f, why); },
                                  [f](const MasterAddr& a) { switched(*f, a); }});
    linkfollow(link, {[f] { askmaster(*f->sentinels); }, [f] { distrustmaster(*f->sentinels); }});
    return f;
}

void pollsentinels(SentinelFollow* f, TimePoint start) {
    // With ticks starting at 0, 100, 200 ms and a poll stamped at 3, the tick at 500 sees 497 and
    // waits, so the next goes out at 600.
    if (f == nullptr || f->polling || !linkup(*f->link) ||
        start - f->pollstart < std::chrono::milliseconds(SENTINEL_POLL_MS)) {
        return;
    }
    f->polling = true;
    f->pollstart = now();
    f->pollbegan = steadynow();
    askmaster(*f->sentinels);
}

void closefollow(SentinelFollow* f) {
    if (f == nullptr) return;
    // Before the delete, as the sentinels' hooks point into f.
    closesentinels(f->sentinels);
    delete f;
}
