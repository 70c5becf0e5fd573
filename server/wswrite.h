// WebSocket output on a buffered socket: the answer to the opening handshake and the server's frames.
#pragma once

#include <event2/bufferevent.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Answers the opening handshake: queues the 101 reply and a ping. False, with nothing sent, when the
// request has no usable Sec-WebSocket-Key. inbuf holds inbuflen bytes and a NUL after them.
bool wsconnect(bufferevent* bev, const char* inbuf, size_t inbuflen);

// Returns the bytes queued, header and payload.
size_t wstext(bufferevent* bev, std::string_view str);
void wsping(bufferevent* bev);
// A close frame echoing the client's status code (code is null when it sent none).
void wsclose(bufferevent* bev, const uint8_t* code);
