// The WebSocket codec: bytes and a length in, what they hold out. It touches no socket, no server record and
// no log, so it is tested byte by byte and fuzzed as it stands; the callers act on what it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

constexpr uint8_t WS_FIN = 0x80;
constexpr uint8_t WS_TEXT = 0x1;
constexpr uint8_t WS_CLOSE = 0x8;
constexpr uint8_t WS_PING = 0x9;
constexpr uint8_t WS_PONG = 0xA;
constexpr size_t WS_HEADER_MAX = 10;  // 64-bit length form, unmasked: what a server frame's header can take

// What lies at the head of a client's byte stream.
enum class FrameStatus {
    Whole,     // a whole frame: its payload is unmasked in place
    NeedMore,  // its header or payload is not all there yet; nothing was changed
    TooLarge,  // its declared payload is above the cap: not worth waiting for
};

struct Frame {
    FrameStatus status{FrameStatus::NeedMore};
    uint8_t opcode{};   // low four bits of the first byte
    size_t head{};      // header size, masking key included
    uint64_t len{};     // payload length; the payload starts at data + head
};

// Reads the frame at data (n bytes). The cap is checked as soon as the length is known, before the payload
// has arrived, so a peer cannot make the caller hold a huge frame.
Frame parseframe(uint8_t* data, size_t n, uint64_t cap);

// A frame header's size and its declared payload length in *payload; 0 while the header is incomplete.
size_t framehead(const uint8_t* data, size_t nbytes, uint64_t* payload);

// Writes the header of an unmasked frame with a payload of n bytes into out (WS_HEADER_MAX bytes of room) and
// returns its size: the 7-bit, 16-bit or 64-bit length form.
size_t frameheader(uint8_t opcode, uint64_t n, uint8_t* out);

// The Sec-WebSocket-Key of an upgrade request (text holds n bytes and a NUL after them), taken as it stands:
// the 24 bytes after the header's name and ": ", cut at a NUL. False when the name is missing or the request
// ends before the key and the blank line after it could.
bool handshakekey(const char* text, size_t n, std::string* key);

// The Sec-WebSocket-Accept value for a key: Base64 of the SHA-1 of the key and the protocol's GUID.
std::string acceptvalue(std::string_view key);

// The 101 reply that completes the opening handshake.
std::string handshakereply(std::string_view accept);
