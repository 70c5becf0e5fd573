#include "presencebus.h"

#include <algorithm>

#include "roomcopy.h"

void initpresence(PresenceBus& p, const ServerState& sest, const std::string& name, uint64_t self, uint64_t campaign) {
    initremote(p.remote, sest, name, self, campaign);
    p.visitorskey = name + ":visitors";
    p.published.assign(sest.campaign.size(), false);
    p.leaving.assign(sest.campaign.size(), false);
    p.marks.resize(sest.campaign.size());
}

void presenceconnecting(PresenceBus& p) {
    // A Redis that came back empty counts on from what this process last saw.
    const std::string visitors = std::to_string(p.remote.visitors);
    linksend(*p.link, {"SET", p.visitorskey, visitors, "NX"}, nullptr);
}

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

void onvisitors(PresenceBus& p, const Reply& r) {
    if (r.answer == Answer::None || r.answer == Answer::Error) return;  // the link's end resets the count
    if (r.answer == Answer::Number && r.number >= 0) {
        p.remote.visitors = uint64_t(r.number);
        p.remote.pushed += p.counting;
    }
    p.countingvisitors = false;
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
        msg.level = uint8_t(level);
        msg.records.clear();
        const std::vector<uint32_t>& marked = p.marks[level];
        for (const auto& [pid, player] : room.players) {
            msg.records.push_back(presencerecord(*player, std::binary_search(marked.begin(), marked.end(), pid)));
        }
        encodepresence(msg, &p.buf);
        linksend(link, {"PUBLISH", p.remote.levelchannels[level], p.buf}, nullptr);
        sest.counters.worldpublishedbytes += p.buf.size();
    }
    msg.level = PRESENCE_BEAT;
    msg.records.clear();
    encodepresence(msg, &p.buf);
    linksend(link, {"PUBLISH", p.remote.beatchannel, p.buf}, nullptr);
    sest.counters.worldpublishedbytes += p.buf.size();
    // Adds this process's new visitors, and reads the others' with them.
    if (!p.countingvisitors) {
        p.counting = sest.nvisitors - std::min<uint64_t>(sest.nvisitors, p.remote.pushed);
        p.countingvisitors = true;
        linksend(link, {"INCRBY", p.visitorskey, std::to_string(p.counting)},
                 [&p](const Reply& r) { onvisitors(p, r); });
    }
}

void closepresence(ServerState& sest, PresenceBus&) {
    for (Room* room : sest.campaign) {
        room->remote.clear();
        roomcopies().membershipchanged(*room);
    }
}
