/*
 * Turns bytes in the caller's memory into frames and handshake values, keeping nothing between
 * calls. Reading runs through parseframe, which takes the header's size and declared length from
 * framehead, holds the length against the cap, then against the bytes present, and unmasks only a
 * frame that is complete. The handshake is a chain: the key from handshakekey goes into
 * acceptvalue, and its result into handshakereply.
 */
#include "wscodec.h"

#include <cstring>

#include "base64.h"
#include "sha1.h"

namespace {
const char* const WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view KEY_NAME = "Sec-WebSocket-Key";
constexpr size_t KEY_OFFSET = KEY_NAME.size() + 2;  // the name, a colon and one space
constexpr size_t KEY_LEN = 24;                       // 16 random bytes in Base64
constexpr size_t REQUEST_END = 4;                    // CR LF CR LF after the key's line
}  // namespace

size_t framehead(const uint8_t* data, size_t nbytes, uint64_t* payload) {
    if (nbytes < 2) return 0;
    const bool masked = data[1] & 0x80;
    const uint8_t code = data[1] & 0x7F;
    // A masked frame of 300 bytes has 126 in its low seven bits: 2 bytes, 2 of length and 4 of key
    // make a header of 8.
    size_t head = code == 126 ? 4 : code == 127 ? 10 : 2;
    if (masked) head += 4;
    if (nbytes < head) return 0;  // before reading length bytes or masking key
    if (code == 126) {
        *payload = uint64_t(data[2]) << 8 | data[3];
    } else if (code == 127) {
        uint64_t n = 0;
        for (size_t i = 2; i < 10; i++) n = n << 8 | data[i];
        *payload = n;
    } else {
        *payload = code;
    }
    return head;
}

Frame parseframe(uint8_t* data, size_t n, uint64_t cap) {
    Frame f;
    uint64_t declared = 0;
    const size_t head = framehead(data, n, &declared);
    if (head == 0) return f;
    if (declared > cap) {
        f.status = FrameStatus::TooLarge;
        return f;
    }
    // Compared this way round so that a huge 64-bit length cannot wrap.
    if (declared > n - head) return f;
    // From here on the payload is changed in place. XOR undoes itself, so parsing the same frame
    // again would mask it again: step past head + len first.
    f.status = FrameStatus::Whole;
    f.opcode = data[0] & 0x0F;
    f.head = head;
    f.len = declared;
    if (declared > 0 && (data[1] & 0x80)) {
        const uint8_t* key = data + head - 4;
        uint8_t* payload = data + head;
        for (uint64_t i = 0; i < declared; i++) payload[i] ^= key[i % 4];
    }
    return f;
}

size_t frameheader(uint8_t opcode, uint64_t n, uint8_t* out) {
    out[0] = WS_FIN | opcode;
    if (n <= 125) {
        out[1] = uint8_t(n);
        return 2;
    }
    if (n <= 65535) {
        out[1] = 126;
        out[2] = uint8_t(n >> 8);
        out[3] = uint8_t(n);
        return 4;
    }
    out[1] = 127;
    // Most significant byte first: 65536 becomes 00 00 00 00 00 01 00 00.
    for (size_t i = 0; i < 8; i++) out[2 + i] = uint8_t(n >> (56 - 8 * i));
    return 10;
}

bool handshakekey(const char* text, size_t n, std::string* key) {
    const char* name = std::strstr(text, KEY_NAME.data());
    if (name == nullptr) return false;
    const size_t p = size_t(name - text);
    // From the start of the name, 19 + 24 + 4 = 47 bytes must be there, so the copy below stays
    // inside the request.
    if (n < p + KEY_OFFSET + KEY_LEN + REQUEST_END) return false;
    // Used as it stands: no trimming, no check of the alphabet. A NUL ends it early.
    const char* begin = name + KEY_OFFSET;
    key->assign(begin, strnlen(begin, KEY_LEN));
    return true;
}

std::string acceptvalue(std::string_view key) {
    SHA1 sha;
    std::string input(key);
    input += WS_GUID;
    sha.update(input);
    return base64_encode(sha.final_bin());
}

std::string handshakereply(std::string_view accept) {
    std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
    reply += accept;
    reply += "\r\n\r\n";
    return reply;
}
