/*
 * Keeps the table of other processes' players and carries it into the rooms. Messages enter
 * through receivemessage(), which checks them and passes them to takepresence(); that stores a
 * sender's set and flags its level as changed. Nothing reaches Room::remote until refreshremote()
 * runs before a tick, expires silent senders and remakes the flagged levels. Sets that expire move
 * to a short-lived list that lastseen() searches.
 */
#include "remote.h"

#include <algorithm>

#include "roomcopy.h"

void initremote(Remote& r, const ServerState& sest, const std::string& name, uint64_t self, uint64_t campaign) {
    r = Remote{};
    r.self = self;
    r.campaign = campaign;
    r.beatchannel = name + ":processes";
    for (const Room* room : sest.campaign) {
        r.widths.push_back(room->rwidth);
        // The channel's number is the level's index plus one, taken from the list's size before
        // this push: index 0 listens on NAME:level:1.
        r.levelchannels.push_back(name + ":level:" + std::to_string(r.levelchannels.size() + 1));
    }
    r.levels.resize(sest.campaign.size());
    r.gone.resize(sest.campaign.size());
    r.changed.assign(sest.campaign.size(), false);
    r.following.assign(sest.campaign.size(), false);
}

namespace {

// Whether a level's message of `process` with `count` records fits the caps in total (remote.h).
bool fits(const Remote& r, size_t level, uint64_t process, size_t count) {
    const auto& sets = r.levels[level];
    if (sets.find(process) == sets.end() && sets.size() >= REMOTE_LEVEL_SENDERS) return false;
    size_t others = 0;
    for (const auto& [sender, set] : sets) {
        // The sender's present set is left out because the new message replaces it. With 12,288
        // records from others, a message of 4,096 just reaches the cap of 16,384 and fits.
        if (sender != process) others += set.records.size();
    }
    return others + count <= REMOTE_LEVEL_RECORDS;
}

}  // namespace

bool takepresence(Remote& r, Presence&& msg, TimePoint at) {
    if (msg.process == r.self || msg.campaign != r.campaign || msg.records.size() > REMOTE_SENDER_CAP) return false;
    if (msg.level == PRESENCE_BEAT) {
        if (msg.online > REMOTE_ONLINE) return false;
        if (r.peers.size() >= REMOTE_PEERS && r.peers.find(msg.process) == r.peers.end()) return false;
        r.peers[msg.process] = {at, msg.online};
        return true;
    }
    // The level indexes the tables from here on, so it must be one of the campaign's. Returning
    // true keeps a late message from being counted as dropped.
    if (!r.following[msg.level]) return true;
    if (!fits(r, msg.level, msg.process, msg.records.size())) return false;
    RemoteSet& set = r.levels[msg.level][msg.process];
    if (!set.shown) {
        // Two messages between ticks: a mark of the first that no tick has shown yet goes on with the second.
        auto old = set.records.begin();
        // One pass over both lists, which works only while each is in ascending order of pid. A
        // new sender's set is empty, so the loop then changes nothing.
        for (PresenceRecord& rec : msg.records) {
            while (old != set.records.end() && old->pid < rec.pid) ++old;
            if (old != set.records.end() && old->pid == rec.pid) rec.flags |= old->flags & PRESENCE_MARKING;
        }
    }
    // Clearing shown gives the marks of this message a tick of their own, even if the previous set
    // was already shown.
    set = {at, std::move(msg.records), false};
    r.changed[msg.level] = true;
    return true;
}

bool receivemessage(Remote& r, Counters& c, std::string_view channel, std::string_view payload, TimePoint at) {
    c.worldreceived++;
    c.worldreceivedbytes += payload.size();
    // A level's message over the caps is refused before its records are read: a flood costs its headers.
    PresenceHead head;
    if (peekpresence(payload, &head) && head.level != PRESENCE_BEAT && head.level < r.levels.size() &&
        r.following[head.level] && head.process != r.self && !fits(r, head.level, head.process, head.count)) {
        c.worlddropped++;
        return false;
    }
    Presence msg;
    // Decoding comes first, since it fills in the level that picks the expected channel. A valid
    // message on another level's channel is refused.
    const bool ok = decodepresence(payload, r.widths, &msg) &&
                    channel == (msg.level == PRESENCE_BEAT ? r.beatchannel : r.levelchannels[msg.level]);
    if (!ok) {
        c.worlddropped++;
        return false;
    }
    // The process hears its own messages too; they are neither taken nor counted as dropped.
    if (msg.process == r.self) return msg.level == PRESENCE_BEAT;
    if (!takepresence(r, std::move(msg), at)) c.worlddropped++;
    return false;
}

void adoptremote(Remote& r, uint64_t campaign) {
    r.campaign = campaign;
    r.foreigncampaign = false;
    r.peers.clear();
    // dropremote() flags the levels that held players, so the next refresh empties their rooms'
    // lists as well.
    for (size_t level = 0; level < r.levels.size(); level++) dropremote(r, level);
    for (auto& gone : r.gone) gone.clear();  // places of another campaign's mazes
}

void dropremote(Remote& r, size_t level) {
    if (r.levels[level].empty()) return;
    r.levels[level].clear();
    r.changed[level] = true;
}

namespace {

// The room's list from every live set of its level: ascending pids, one record per pid (two processes that
// drew the same pid: the one of the lower process id shows).
void remakeroom(Room& room, const std::map<uint64_t, RemoteSet>& sets, uint16_t level) {
    room.remote.clear();
    for (const auto& [process, set] : sets) {
        for (const PresenceRecord& rec : set.records) {
            Player& q = room.remote.emplace_back();
            q.pid = rec.pid;
            q.prid = room.rid;
            q.xp = level;
            q.pos = q.initpos = rec.pos;
            q.vel = rec.vel;
            q.looped = (rec.flags & PRESENCE_LOOPED) != 0;
            q.marking = (rec.flags & PRESENCE_MARKING) != 0;
        }
    }
    // The map yields senders by ascending process id and the stable sort keeps that order among
    // equal pids, so unique() keeps the lowest sender's record. If processes 3 and 9 both have pid
    // 70, the record of 3 stays.
    std::stable_sort(room.remote.begin(), room.remote.end(), [](const Player& a, const Player& b) { return a.pid < b.pid; });
    room.remote.erase(std::unique(room.remote.begin(), room.remote.end(),
                                  [](const Player& a, const Player& b) { return a.pid == b.pid; }),
                      room.remote.end());
}

}  // namespace

void refreshremote(ServerState& sest, Remote& r, TimePoint at) {
    const auto expiry = std::chrono::microseconds(int64_t(REMOTE_EXPIRY_TICKS) * TICK_INTERVAL_US);
    const auto kept = std::chrono::milliseconds(REMOTE_GONE_MS);
    for (auto& gone : r.gone) {
        while (!gone.empty() && at - gone.front().seen > kept) gone.erase(gone.begin());
    }
    for (auto it = r.peers.begin(); it != r.peers.end();) it = at - it->second.seen > expiry ? r.peers.erase(it) : ++it;
    for (size_t level = 0; level < r.levels.size() && level < sest.campaign.size(); level++) {
        auto& sets = r.levels[level];
        for (auto it = sets.begin(); it != sets.end();) {
            RemoteSet& set = it->second;
            if (at - set.seen > expiry) {
                auto& gone = r.gone[level];
                // At the limit the earliest entry makes way, so a level never keeps more than
                // REMOTE_GONE_SETS sets.
                if (gone.size() >= REMOTE_GONE_SETS) gone.erase(gone.begin());
                gone.push_back(std::move(set));
                it = sets.erase(it);
                r.changed[level] = true;
                continue;
            }
            // A set that arrives between ticks passes its first refresh with marks intact and is
            // flagged shown below. If no newer message replaces it, the second refresh clears the
            // marks and remakes the room without them.
            if (set.shown) {
                for (PresenceRecord& rec : set.records) {
                    if (rec.flags & PRESENCE_MARKING) {
                        rec.flags &= uint8_t(~PRESENCE_MARKING);
                        r.changed[level] = true;
                    }
                }
            }
            set.shown = true;
            ++it;
        }
        if (r.changed[level]) {
            remakeroom(*sest.campaign[level], sets, uint16_t(level));
            // The records a copy of the room points at are gone: it is built again at its next use.
            roomcopies().membershipchanged(*sest.campaign[level]);
            r.changed[level] = false;
        }
    }
}

bool lastseen(const Remote& r, uint16_t level, uint32_t pid, TimePoint at, Place* place) {
    if (level >= r.gone.size()) return false;
    const auto kept = std::chrono::milliseconds(REMOTE_GONE_MS);
    // The newest first: a player seen by two processes gone one after the other was last with the later.
    for (auto set = r.gone[level].rbegin(); set != r.gone[level].rend(); ++set) {
        // Each set's age is tested here as well, because the list is trimmed only in
        // refreshremote() and may hold outdated sets between ticks.
        if (at - set->seen > kept) continue;
        // The binary search relies on records in ascending order of pid. When no set has the pid,
        // place is left untouched.
        const auto rec = std::lower_bound(set->records.begin(), set->records.end(), pid,
                                          [](const PresenceRecord& a, uint32_t p) { return a.pid < p; });
        if (rec == set->records.end() || rec->pid != pid) continue;
        *place = {level, rec->pos, rec->pos, (rec->flags & PRESENCE_LOOPED) != 0};
        return true;
    }
    return false;
}

uint64_t remoteonline(const Remote& r) {
    uint64_t n = 0;
    // This process is not in the sum, as takepresence() refuses its own beats. A silent peer
    // counts until the next refresh after its expiry.
    for (const auto& [process, peer] : r.peers) n += peer.online;
    return n;
}

uint64_t worldvisitors(const Remote& r, uint64_t ownvisitors) {
    // Adds only the own visitors that the shared value does not yet hold: with 100 seen, 7 of them
    // pushed from here and 10 own, the result is 103. The comparison keeps the unsigned difference
    // from wrapping when pushed is the larger.
    return r.visitors + (ownvisitors >= r.pushed ? ownvisitors - r.pushed : 0);
}
