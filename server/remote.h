// The other processes of the world as this one sees them: the latest presence message of each per level,
// their beats, and the world's visitor count. Kept by the presence over the bus (presencebus.h) as messages come, read by the views
// (through Room::remote), /stats and the metrics. Pure of Redis: tests fill it with messages directly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "place.h"
#include "presence.h"
#include "state.h"

// The most players of one sender in one level that this process takes: about what one process can hold
// there. A process's tick keeps up with some 1,000 players crowded in one room, or some 4,000 spread over
// the largest maze (about as many records a tick). A message with more is refused as a bad one: it comes
// from a broken or forged peer, and taking it would cost every view within its reach and every tick.
constexpr size_t REMOTE_SENDER_CAP = 4096;
// The caps above are per sender, so what a crowd of senders could make this process hold grows with the
// crowd: these bound it in total. A level takes the players of at most REMOTE_LEVEL_SENDERS processes and
// REMOTE_LEVEL_RECORDS records from all of them (a world's processes seldom crowd one level with more: four
// processes full of players in one room); the table knows at most REMOTE_PEERS processes, and a beat may
// say at most REMOTE_ONLINE connections, a process's descriptors at the most. Messages beyond are refused
// and counted with the dropped ones: a forged flood costs a bounded share of every tick and of memory.
constexpr size_t REMOTE_LEVEL_SENDERS = 64;
constexpr size_t REMOTE_LEVEL_RECORDS = 4 * REMOTE_SENDER_CAP;
constexpr size_t REMOTE_PEERS = 256;
constexpr uint32_t REMOTE_ONLINE = 1u << 20;
// A process gone silent (killed) leaves its players' last records behind for this long, at most this many
// processes' of a level: a player of it that comes back here within that time is placed where it was last
// seen (place.h) rather than at a random point. Its page is back within about two seconds: the lease of the
// dead process runs out (LEASE_MS) and the page tries again.
constexpr int REMOTE_GONE_MS = 5000;
constexpr size_t REMOTE_GONE_SETS = 8;

// One process's players in one room, as its latest message had them.
struct RemoteSet {
    TimePoint seen{};
    std::vector<PresenceRecord> records;
    bool shown{};  // a tick has shown these: marks are shown once, in one tick, as a member's are
};

struct RemotePeer {
    TimePoint seen{};
    uint32_t online{};
};

struct Remote {
    uint64_t self{};      // this process's id
    uint64_t campaign{};  // campaignid() of the world's campaign
    std::string beatchannel;                            // NAME:processes
    std::vector<std::string> levelchannels;             // by level: NAME:level:1 and on
    std::vector<uint32_t> widths;                       // the campaign's room widths, for the decoder
    std::vector<std::map<uint64_t, RemoteSet>> levels;  // by level: sender -> its players there
    std::vector<std::vector<RemoteSet>> gone;           // by level: the last sets of senders gone silent, oldest first
    std::vector<bool> changed;                          // by level: Room::remote is to be remade
    std::vector<bool> following;                        // by level: subscribed, as this process has players there
    std::map<uint64_t, RemotePeer> peers;               // every live process but this one, by its beats
    // The world's visitors (a counter in Redis): its latest value seen, and how many of this process's own
    // (ServerState::nvisitors) that value holds.
    uint64_t visitors{};
    uint64_t pushed{};
    bool linkup{};  // the bus is connected: what the metrics show
    bool foreigncampaign{};  // Redis holds another process's campaign: its players are not this one's world
};

// An empty table for sest's campaign in the world `name`, the process's id and the campaign's id.
void initremote(Remote& r, const ServerState& sest, const std::string& name, uint64_t self, uint64_t campaign);

// One message from the bus as it came on `channel` at `at`: decoded, checked against its channel and taken,
// and counted (received, bytes, dropped) in c. True when it was this process's own beat coming back, which
// tells that the link works.
bool receivemessage(Remote& r, Counters& c, std::string_view channel, std::string_view payload, TimePoint at);

// Takes a decoded message that came at `at`. False when it is not for this process: its own, of another
// campaign, with more than REMOTE_SENDER_CAP players, or over the caps in total (a beat of a new process past
// REMOTE_PEERS or saying more than REMOTE_ONLINE connections; a level's message of a new sender past
// REMOTE_LEVEL_SENDERS, or that would take the level past REMOTE_LEVEL_RECORDS): the caller counts those of
// others as dropped. One of a level this process no longer follows is passed over: such messages are still
// on their way after an unsubscribe.
bool takepresence(Remote& r, Presence&& msg, TimePoint at);

// The world's campaign is now the one of id `campaign` (this process joined it): what came of the old one
// is forgotten, and messages of the new one are taken.
void adoptremote(Remote& r, uint64_t campaign);

// Forgets what came for a level (this process stopped following it).
void dropremote(Remote& r, size_t level);

// Before a tick that starts at `at`: forgets the processes and sets not heard of for REMOTE_EXPIRY_TICKS,
// clears marks a tick has shown, and remakes the Room::remote lists that changed.
void refreshremote(ServerState& sest, Remote& r, TimePoint at);

// Where the world last saw pid in `level`, at `at`: true, and place set (the record's position as its spawn
// point too, and its lap), when a process gone silent within REMOTE_GONE_MS had it there.
bool lastseen(const Remote& r, uint16_t level, uint32_t pid, TimePoint at, Place* place);

// /stats of a world: the connections of the live processes beside this one's own, and the world's visitors.
uint64_t remoteonline(const Remote& r);
uint64_t worldvisitors(const Remote& r, uint64_t ownvisitors);
