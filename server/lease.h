// --world: a player's one home. While a process holds a player online it holds a lease in the world's Redis,
// NAME:online:<pid> holding the process's id (16 hex digits, as the log shows it), taken at the upgrade,
// renewed while the player stays connected and released when it leaves or the process stops. An upgrade of a
// pid another process holds is refused, whatever either process has heard of the other's players; the lease
// of a process that was killed runs out by itself (LEASE_MS), and its players resume elsewhere. Pure: keys,
// the two scripts and the reading of their answers; the bus runs them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// The claim's answer for nkeys keys: *taken gets the 0-based positions held by another process, ascending.
// False for anything the script does not write (then nothing is known of any key).
bool decodeclaim(std::string_view text, size_t nkeys, std::vector<size_t>* taken);
