#include "presencebus.h"

#include <algorithm>
#include <charconv>
#include <iostream>

#include "roomcopy.h"

void initpresence(PresenceBus& p, const ServerState& sest, const std::string& name, uint64_t self, uint64_t campaign) {
    initremote(p.remote, sest, name, self, campaign);
    p.visitorskey = name + ":visitors";
    p.published.assign(sest.campaign.size(), false);
    p.leaving.assign(sest.campaign.size(), false);
    p.capped.assign(sest.campaign.size(), TimePoint{});
    p.marks.resize(sest.campaign.size());
}

void storevisitors(PresenceBus& p) {
    // A Redis that came back empty counts on from what this process last saw.
    const std::string visitors = std::to_string(p.remote.visitors);
    linksend(*p.link, {"SET", p.visitorskey, visitors, "NX"}, nullptr);
}

void presenceconnecting(PresenceBus& p) { storevisitors(p); }

void presenceup(PresenceBus& p) { p.remote.linkup = true; }

void presencelost(PresenceBus& p) { p.remote.linkup = false; }

void presenceended(PresenceBus& p) {
    p.countingvisitors = false;
    // Subscriptions end with their connection; the others' sets expire by themselves.
    p.remote.following.assign(p.remote.following.size(), false);
    p.leaving.assign(p.leaving.size(), false);
    p.published.assign(p.published.size(), false);
}

void presencepushed(PresenceBus& p, Counters& c, std::string_view kind, std::string_view channel,
                    std::string_view payload) {
    if (kind == "unsubscribe") {
        const auto& names = p.remote.levelchannels;
        const auto it = std::find(names.begin(), names.end(), channel);
        if (it != names.end()) p.leaving[size_t(it - names.begin())] = false;
        return;
    }
    if (receivemessage(p.remote, c, channel, payload, now())) linkheard(*p.link, now());
}

void presencebeforetick(ServerState& sest, PresenceBus& p, TimePoint start) {
    // The tick clears the marks it shows: the ones the presence messages after it carry are noted now.
    for (size_t level = 0; level < sest.campaign.size(); level++) {
        p.marks[level].clear();
        for (const auto& [pid, player] : sest.campaign[level]->players) {
            if (player->marking) p.marks[level].push_back(pid);
        }
    }
    refreshremote(sest, p.remote, start);
}

namespace {

// The answer to INCRBY (the count with this process's new visitors added) or GET (the count; none when
// Redis holds none, or something that is no count, which the next INCRBY's error reports).
void onvisitors(PresenceBus& p, const Reply& r) {
    p.countingvisitors = false;
    p.visitorsrefused = r.answer == Answer::Error;
    if (r.answer == Answer::Number && r.number >= 0) {
        p.remote.visitors = uint64_t(r.number);
        p.remote.pushed += p.counting;
    }
    uint64_t n = 0;
    if (r.answer == Answer::Text &&
        std::from_chars(r.text.data(), r.text.data() + r.text.size(), n).ptr == r.text.data() + r.text.size()) {
        p.remote.visitors = n;
    }
}

// This process's new visitors added, and the others' read with them; with none, a read when `read`, else
// nothing.
void countvisitors(const ServerState& sest, PresenceBus& p, bool read) {
    p.counting = sest.nvisitors - std::min<uint64_t>(sest.nvisitors, p.remote.pushed);
    if (p.counting == 0 && !read) return;
    p.countingvisitors = true;
    const auto done = [&p](const Reply& r) { onvisitors(p, r); };
    if (p.counting > 0) {
        linksend(*p.link, {"INCRBY", p.visitorskey, std::to_string(p.counting)}, done);
    } else {
        linksend(*p.link, {"GET", p.visitorskey}, done);
    }
}

}  // namespace

void presenceaftertick(ServerState& sest, PresenceBus& p) {
    Link& link = *p.link;
    if (!linkup(link)) return;
    Presence msg;
    msg.online = uint32_t(sest.connst.size());
    msg.process = p.remote.self;
    msg.campaign = p.remote.campaign;
    for (size_t level = 0; level < sest.campaign.size(); level++) {
        const Room& room = *sest.campaign[level];
        const bool has = !room.players.empty();
        if (has != p.remote.following[level] && !(has && p.leaving[level])) {
            linksubscribe(link, has, p.remote.levelchannels[level]);
            p.remote.following[level] = has;
            p.leaving[level] = !has;
            if (!has) dropremote(p.remote, level);
        }
        // A level whose last player has just left gets one empty message, so the others forget its players
        // at once rather than after the expiry.
        if (!has && !p.published[level]) continue;
        p.published[level] = has;
        if (room.players.size() > REMOTE_SENDER_CAP) {
            // The others would refuse the message: say so rather than publish what nobody takes.
            if (p.capped[level] == TimePoint{} || now() - p.capped[level] >= std::chrono::seconds(REPEAT_LOG_S)) {
                p.capped[level] = now();
                std::cout << "World: " << room.players.size() << " players in level " << (level + 1)
                          << ", more than other processes take from one (" << REMOTE_SENDER_CAP
                          << "); they do not see them" << std::endl;
            }
            continue;
        }
        msg.level = uint8_t(level);
        msg.records.clear();
        const std::vector<uint32_t>& marked = p.marks[level];
        for (const auto& [pid, player] : room.players) {
            msg.records.push_back(presencerecord(*player, std::binary_search(marked.begin(), marked.end(), pid)));
        }
        if (!encodepresence(msg, &p.buf)) continue;  // more than a message holds: the cap above keeps below
        linksend(link, {"PUBLISH", p.remote.levelchannels[level], p.buf}, nullptr);
        sest.counters.worldpublishedbytes += p.buf.size();
    }
    msg.level = PRESENCE_BEAT;
    msg.records.clear();
    encodepresence(msg, &p.buf);
    linksend(link, {"PUBLISH", p.remote.beatchannel, p.buf}, nullptr);
    sest.counters.worldpublishedbytes += p.buf.size();
    // With no new visitors nothing is sent: an INCRBY of 0 every tick was a write, an entry in Redis's
    // append-only file, for nothing.
    // Once refused, tried again once a second only.
    if (!p.countingvisitors && !p.visitorsrefused) countvisitors(sest, p, false);
}

void presencesecond(const ServerState& sest, PresenceBus& p) {
    if (linkup(*p.link) && !p.countingvisitors) countvisitors(sest, p, true);
}

void closepresence(ServerState& sest, PresenceBus&) {
    for (Room* room : sest.campaign) {
        room->remote.clear();
        roomcopies().membershipchanged(*room);
    }
}
