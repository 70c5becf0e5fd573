// The campaign as rows (StoredRoom) and as one value of bytes: the form the world keeps in Redis, where every
// process of the world reads the same seven mazes under the same room ids. Pure: bytes in, rooms out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state.h"
#include "store.h"

// The rooms of sest's campaign in level order, as the store keeps them.
std::vector<StoredRoom> campaignrooms(const ServerState& sest);

// Whether rooms are this server's campaign: as many levels as ROOM_SIZES, of the same sizes. The levels a
// player has reached mean these mazes.
bool samesizes(const std::vector<StoredRoom>& rooms);

// Makes rooms sest's campaign (sest has no rooms yet). False when a room id comes twice: the rooms before it
// are placed.
bool installcampaign(ServerState& sest, std::vector<StoredRoom> rooms);

// --world: the world's campaign won over this process's own (rooms: of the same sizes, samesizes): each room
// takes the maze of its level, under its own id, and its members respawn in it (the next tick places those
// who have started), at the level they had. The number of players respawned.
size_t adoptcampaign(ServerState& sest, const std::vector<StoredRoom>& rooms);

// The value: a version byte, the number of rooms, then per room its id (4 bytes), its width (2 bytes, both
// big-endian) and its width × width cells.
std::string encodecampaign(const std::vector<StoredRoom>& rooms);

// False for anything but a whole value of the known version: cut short or too long, no rooms, a room id of 0
// or twice, a width of 0, cells with unknown bits; rooms is empty then.
bool decodecampaign(std::string_view bytes, std::vector<StoredRoom>* rooms);

// A 64-bit hash of the value (FNV-1a), which presence messages carry: a process that finds another campaign
// in them is in another world and ignores them.
uint64_t campaignid(std::string_view bytes);
