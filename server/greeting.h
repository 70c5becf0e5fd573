// The first message of a connection: which request it is and the number in it; joins and stats with their
// HTTP replies; an upgrade goes on to upgrade.h.
#pragma once

#include <event2/bufferevent.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "replyclose.h"
#include "state.h"

// What a greeting asks for, decided by substring tests on the NUL-terminated text alone.
enum class Greeting { Upgrade, Join, Stats, Wrong };
Greeting classify(const char* text, size_t nbytes);

// The number after "canijoinpls=" or "pid=": leading space, a sign, decimal digits; the low 32 bits of
// the value saturated to a signed 64-bit integer (so -1 and 4294967295 are the same).
uint32_t readnumber(const char* text);

// The stats reply; the record must already be Connf::DISCONNECTING, and bev may be gone on return (replyandclose).
void send_stats(bufferevent* bev, ServerState& sest);

// The answer to a join once its player exists (--data: once it is stored): "player added" on standard
// error, the request on standard output, the "Hello, <pid>" reply; the connection closes after it, at once
// when the kernel takes the reply whole: bev and conn may be gone on return (replyandclose).
void answerjoin(bufferevent* bev, ConnState& conn, uint32_t pid, const char* request);

// The greeting of a connection in Connf::RESET; text holds nbytes bytes and a NUL after them. TearDown when
// the connection is to go now; a join's or the stats' reply closes it itself (replyandclose), so that after
// Keep neither bev nor conn may be used. With a store a join's reply is held for the
// commit at the end of the loop turn (saves.h); in a world, for Redis to store its player (rosterbus.h). An
// upgrade is upgrade.h's.
After greet(ServerState& sest, bufferevent* bev, ConnState& conn, const char* text, size_t nbytes);
