// The client side of the game's protocol as pure functions: the join and upgrade requests and the checks of
// their replies, masked client frames, and the reading of a view message. Nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wscodec.h"  // the frame format and the accept value, shared with the server

std::string joinrequest(const std::string& host, uint32_t index);

// Result of looking at the bytes of a reply received so far.
// BUSY: "503 Service Unavailable", a world that cannot take the join or the upgrade now (its Redis away, too
// few replicas): try again after the reply's Retry-After, as the same player.
enum class Reply { MORE, OK, REFUSED, BUSY };

// The seconds a 503's head asks to wait (Retry-After in seconds, at most RETRY_AFTER_MAX_S): 1 when it names
// none or something else.
constexpr double RETRY_AFTER_MAX_S = 10;
double retryafter(std::string_view head);

// A join reply: OK with *pid once the whole body "Hello, <pid>" is in; BUSY for a 503 (*why says so);
// REFUSED for any other reply (then *why says what came instead). MORE while the head or body is incomplete.
Reply parsejoin(std::string_view in, uint32_t* pid, std::string* why);

// 24 characters: 16 random bytes in Base64, as a Sec-WebSocket-Key must be.
std::string wskey(uint64_t r1, uint64_t r2);
std::string upgraderequest(const std::string& host, uint16_t port, uint32_t pid, const std::string& key);

// Through the front, the requests the page sends: the front's own paths, a Host header naming the front,
// and the player's number again on the upgrade, so that a front routing by that number reaches the process
// that holds the player. host is what hostheader returns.
std::string frontjoinrequest(const std::string& host, uint32_t n);
std::string frontupgraderequest(const std::string& host, uint32_t pid, uint32_t n, const std::string& key);
// The Host header's value as a browser writes it: an IPv6 address in brackets, no port when it is 80.
std::string hostheader(const std::string& host, uint16_t port);
// HOST:PORT, with an IPv6 address in brackets ([::1]:8080); *host gets the name or address without them.
// False for anything else, a port outside 1 to 65535 or one with a leading zero.
bool parsehostport(std::string_view text, std::string* host, uint16_t* port);

// The 101 reply: OK with *headlen (bytes through the blank line; frames may follow in the same read) when
// the status is 101 and the accept value matches key.
Reply parseupgrade(std::string_view in, const std::string& key, size_t* headlen, std::string* why);

// The status code a close frame's payload starts with (RFC 6455, 5.5.1), or 0 when it carries none.
uint16_t closecode(std::string_view payload);
// 1012, service restart: the server is going away on purpose and hands its players back to the others, so a
// bot comes back at once, with no back-off, as the same player.
constexpr uint16_t WS_CLOSE_RESTART = 1012;

// One masked client frame (FIN set). Clients must mask every frame, so the server can tell them apart.
std::string clientframe(uint8_t opcode, std::string_view payload, uint32_t maskkey);


// A server frame at the head of a byte stream: header size and payload length when the header is
// complete (0 otherwise). Server frames are never masked; a masked one is refused (returns SIZE_MAX).
size_t serverframe(const uint8_t* data, size_t n, uint8_t* opcode, uint64_t* payload);

constexpr int VIEW_SIDE = 7;
constexpr int VIEW_CELLS = VIEW_SIDE * VIEW_SIDE;

struct Record {
    int32_t x{}, y{}, vx{}, vy{};
    uint32_t idhi{}, idlo{};
    int32_t flags{};
};

// The window (cell bytes, row by row from the lowest row; a space is 0) and the receiving player's own
// record. Neighbour records are not read: the bot steers by the maze alone.
struct View {
    uint8_t cells[VIEW_CELLS]{};
    Record own;
};

// False when the text is not a view message: short, a window character outside the cell range, or an own
// record that is malformed or lies outside the centre cell.
bool parseview(std::string_view text, View& view);
