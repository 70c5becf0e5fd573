// WebSocket transport: the server side of the opening handshake, the frame reader and writers.
#pragma once

#include <event2/bufferevent.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "state.h"

// Answers the opening handshake: queues the 101 reply and a ping. False, with nothing sent, when the
// request has no usable Sec-WebSocket-Key. inbuf holds inbuflen bytes and a NUL after them.
bool wsconnect(bufferevent* bev, const char* inbuf, size_t inbuflen);

// Parses a frame header: its size, and the declared payload length in *payload. 0 when the header is not
// complete within nbytes.
size_t framehead(const uint8_t* data, size_t nbytes, uint64_t* payload);

// Header size of the frame at data, its payload unmasked in place and its length in *len; 0 when the frame
// does not lie wholly within nbytes (then nothing is changed).
uint64_t unmask(uint8_t* data, int32_t nbytes, int32_t* len);

// Writes the header of an unmasked frame with a payload of n bytes into out (room for 10 bytes) and
// returns its size: the 7-bit, 16-bit or 64-bit length form.
size_t frameheader(uint8_t opcode, uint64_t n, uint8_t* out);

void wstext(bufferevent* bev, const std::string& str);
void wsping(bufferevent* bev);
// A close frame echoing the client's status code (code is null when it sent none).
void wsclose(bufferevent* bev, const uint8_t* code);

// The frame loop of a WebSocket connection's read: bytes holds n bytes and a NUL after them. Commands go to
// the player; an unfinished trailing frame waits in conn.partial for the next read. May tear bev down.
void wsframes(ServerState& sest, bufferevent* bev, ConnState& conn, uint8_t* bytes, size_t n);
