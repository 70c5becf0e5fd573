// --world: a player's one home. While a process holds a player online it holds a lease in the world's Redis,
// NAME:online:<pid> holding the process's id (16 hex digits, as the log shows it), taken at the upgrade,
// renewed while the player stays connected and released when it leaves or the process stops. An upgrade of a
// pid another process holds is refused, whatever either process has heard of the other's players; the lease
// of a process that was killed runs out by itself (LEASE_MS), and its players resume elsewhere. The holder
// obeys its lease by its own clock: it serves a pid only until the life of the last renewal that succeeded,
// counted from when that renewal was sent (Redis started the life later, so it runs out there later), less
// LEASE_MARGIN_MS; a process paused or cut off past that has let its players go before another can take them.
// The writes of a player's record go through scripts that check the lease first (fenced): a process that
// lost a pid's lease can never overwrite what the pid's current home wrote. Pure: keys, the scripts and the
// reading of their answers; the bus runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link.h"
#include "state.h"

std::string onlinekey(const std::string& world, uint32_t pid);
std::string leaseholder(uint64_t process);

// Both scripts take the keys of the pids as KEYS and this process's holder text as ARGV[1]; each checks and
// writes every key in one step, so two processes never both take a pid, and a release never deletes a lease
// another process has taken since.
// Claim (ARGV[2] the lease's life in ms): takes each key that is free or this process's own, for that life,
// and answers with the 1-based positions of the keys another process holds, separated by spaces ("" when
// none). The same script renews the leases of the connected players, and takes again those that lapsed
// while Redis was away.
extern const char* const LEASE_CLAIM;
// Release: deletes each key this process holds; answers 0.
extern const char* const LEASE_RELEASE;

// Renewal (ARGV[2] the lease's life in ms) of the leases of players connected here: extends each key this
// process holds and never takes one another process holds. A key that is gone is taken again, and said so:
// whether that was a key Redis lost (FLUSHALL, a replica promoted without it) while the lease was surely
// still valid, or a lease that lapsed, only the holder's clock can tell (renewed()). Answers the 1-based
// positions of the keys another process holds, a ';', and those of the keys that were gone ("" ";" when
// every lease was kept: ";").
extern const char* const LEASE_RENEW;

// A level written only while this process holds the pid's lease, or, with the lease nobody's (it ran out
// while Redis was away or stopped, or Redis lost it), while the record is still the one this process last
// knew there (or gone with Redis's data): then nobody has played the pid anywhere else since. KEYS: the
// lease's key, the record's key; ARGV: the holder, the new record, the record known there ("" for none known:
// then only the lease lets it write). Answers OK when written, "gone" when the lease is nobody's and the
// record unknown, "taken" when another process holds the lease or wrote the record since.
extern const char* const LEVEL_WRITE;

// A new player's record, stored only if no process of the world has made the pid yet and no other process
// holds its lease. KEYS: the record's key, the lease's key; ARGV: the record, the holder. Answers OK when
// stored, nil when not. (The lease is taken by the upgrade that follows, wherever the front sends it.)
extern const char* const JOIN_WRITE;

// The claim's answer for nkeys keys: *taken gets the 0-based positions held by another process, ascending.
// False for anything the script does not write (then nothing is known of any key).
bool decodeclaim(std::string_view text, size_t nkeys, std::vector<size_t>* taken);

// The renewal's answer for nkeys keys, each list 0-based and ascending. False for anything the script does
// not write (then nothing is known of any key: the leases run on as they were).
bool decoderenew(std::string_view text, size_t nkeys, std::vector<size_t>* taken, std::vector<size_t>* retaken);

// What a renewal's answer, which came at `at`, makes of one pid whose lease was valid here until `until`:
// kept, or lost (the player leaves this process). A key another process holds is lost; a key that was gone
// and taken again is kept only while `until` had not passed when the answer came: then the script ran
// before the lease could have run out in Redis, so the key was lost by Redis, not lapsed, and nobody else
// can have held it meanwhile. Past `until` another process may have held it in between.
enum class Renewed { Kept, Lost };
Renewed renewed(bool taken, bool retaken, Steady at, Steady until);

// Until when a lease renewed (or claimed) by a command sent at `sent` lets this process serve its pid.
// `confirmed` is when the sentinels last named the master the link is on (Steady::max() without
// sentinels): a master nobody has confirmed since may have been replaced, and a lease there counts for
// nothing beyond what the confirmation allows.
Steady leaseuntil(Steady sent, Steady confirmed);

// Whether a lease valid until `until` must stop serving at `at`: LEASE_MARGIN_MS before it runs out.
bool leaselapsed(Steady until, Steady at);

// What the level script's answer says.
enum class LevelAnswer {
    Written,   // Redis holds the level
    Unsent,    // no answer or an error: written again later
    NoLease,   // nobody holds the lease and the record is not known here: not written, tried again later
    NotYours,  // another process holds the pid or wrote it since: the player is gone from here, and the level
               // is not this process's to write
};
LevelAnswer levelanswer(Answer answer, std::string_view text);
