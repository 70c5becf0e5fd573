// The frame loop of a WebSocket connection's read: it splits what arrived into frames with the codec, logs
// them, hands every command to the player and answers a close.
#pragma once

#include <event2/bufferevent.h>

#include <cstddef>
#include <cstdint>

#include "state.h"

// bytes holds n bytes and a NUL after them (payloads are unmasked in place). An unfinished trailing frame
// waits in conn.partial for the next read. TearDown when the stream cannot be trusted any more.
After wsframes(ServerState& sest, bufferevent* bev, ConnState& conn, uint8_t* bytes, size_t n);
