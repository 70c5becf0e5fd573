// What the tests send: client frames and upgrade requests. A well-behaved client's bytes come from the bot's
// own builders (tools/maze-bot/proto.h), so the tests and the bot agree on them; the odd ones (unmasked, a
// longer length form than the payload needs, a header without its payload, a request with any pid text or
// key line) are built here.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "proto.h"
#include "state.h"
#include "wscodec.h"

// The example key of RFC 6455 (section 1.3), and the server's reply to an upgrade that carries it. The ping
// that follows the reply is the test's to expect.
inline const std::string RFC_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
inline const std::string SWITCHING =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// Every masked frame of the tests uses this key: no byte is 0, so a payload left masked never passes for
// an unmasked one.
constexpr uint32_t MASK_KEY = 0x78563412;

// A masked client frame (FIN set), as a browser or the bot sends it.
inline std::string frame(uint8_t opcode, std::string_view payload) { return clientframe(opcode, payload, MASK_KEY); }
inline std::string text(std::string_view payload) { return frame(WS_TEXT, payload); }

// The length forms of a frame header. Shortest is the one a payload of that length needs.
enum class Len { Shortest, Sixteen, SixtyFour };

// A frame header (FIN set) that declares n payload bytes, followed by MASK_KEY when masked; the payload is
// the caller's to add, or to leave out. Unmasked in the shortest form, it is what the server writes.
inline std::string header(uint8_t opcode, uint64_t n, bool masked, Len form = Len::Shortest) {
    std::string h(1, char(0x80 | opcode));
    const uint8_t mask = masked ? 0x80 : 0;
    if (form == Len::SixtyFour || (form == Len::Shortest && n > 65535)) {
        h += char(mask | 127);
        for (int i = 7; i >= 0; i--) h += char((n >> (8 * i)) & 0xFF);
    } else if (form == Len::Sixteen || n > 125) {
        h += char(mask | 126);
        h += char((n >> 8) & 0xFF);
        h += char(n & 0xFF);
    } else {
        h += char(mask | uint8_t(n));
    }
    if (masked) h.append(reinterpret_cast<const char*>(&MASK_KEY), 4);
    return h;
}

// A whole client frame as a client need not or must not send it: unmasked, or in a longer length form.
inline std::string oddframe(uint8_t opcode, std::string_view payload, bool masked, Len form = Len::Shortest) {
    std::string f = header(opcode, payload.size(), masked, form);
    if (!masked) return f.append(payload);
    uint8_t key[4];
    std::memcpy(key, &MASK_KEY, 4);
    for (size_t i = 0; i < payload.size(); i++) f += char(uint8_t(payload[i]) ^ key[i % 4]);
    return f;
}

// The upgrade request of a client for pid (the bot's own), with RFC_KEY.
inline std::string upgradereq(uint32_t pid) { return upgraderequest("h", SrvPort, pid, RFC_KEY); }

// An upgrade request with any text after "pid=" and any key line, which comes last: ending is all that
// follows it.
inline std::string oddupgrade(const std::string& pidtext, const std::string& keyline = "Sec-WebSocket-Key: " + RFC_KEY,
                              const std::string& ending = "\r\n\r\n") {
    return "GET /?pid=" + pidtext + " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Version: 13\r\n" + keyline + ending;
}
