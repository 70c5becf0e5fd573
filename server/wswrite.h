// WebSocket output on a buffered socket: the answer to the opening handshake and the server's frames.
#pragma once

#include <event2/bufferevent.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Answers the opening handshake: queues the 101 reply and a ping. False, with nothing sent, when the
// request has no usable Sec-WebSocket-Key. inbuf holds inbuflen bytes and a NUL after them.
bool wsconnect(bufferevent* bev, const char* inbuf, size_t inbuflen);

// Returns the bytes queued, header and payload.
size_t wstext(bufferevent* bev, std::string_view str);

// A text frame whose payload is already in memory with WS_HEADER_MAX writable bytes before it: the header
// goes there and the frame leaves from where it lies. When nothing is queued on bev it is written to the
// socket at once, and only what the kernel does not take is queued, so a client that keeps up costs one
// system call per message and its buffered socket never arms writing. Otherwise the frame is queued behind
// what waits, as wstext does. out and fd are bev's output buffer and socket, which the caller has at hand:
// asking libevent for them costs a locked call each, and the tick sends ten thousand messages. Returns the
// bytes of the frame, header and payload, whether sent at once or queued; *queued is how many of them were
// queued.
size_t wstextinplace(evbuffer* out, int fd, char* payload, size_t n, size_t* queued);

// Takes the last n bytes off out (n at most its length): a queued frame that has not started to leave,
// replaced by a newer one. What lies before it, a frame partly written included, stays as it is. scratch is an
// empty buffer of the caller's, lent for the move and left empty.
void takebacktail(evbuffer* out, size_t n, evbuffer* scratch);

// The call that wstextinplace writes with: send(2) without SIGPIPE and without blocking. The tick benchmark
// puts a sink in its place, so that it times the server's work and not the kernel's.
extern ssize_t (*sendcall)(int fd, const void* buf, size_t n);
void wsping(bufferevent* bev);
// A close frame echoing the client's status code (code is null when it sent none).
void wsclose(bufferevent* bev, const uint8_t* code);
