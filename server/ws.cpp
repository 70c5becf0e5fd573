#include "ws.h"

#include <event2/buffer.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "conn.h"
#include "sha1.h"
#include "world.h"

namespace {
constexpr uint8_t OP_TEXT = 0x1;
constexpr uint8_t OP_CLOSE = 0x8;
constexpr uint8_t OP_PING = 0x9;
constexpr uint8_t FIN = 0x80;
const char* const WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
}  // namespace

bool wsconnect(bufferevent* bev, const char* inbuf, size_t inbuflen) {
    const char* name = std::strstr(inbuf, "Sec-WebSocket-Key");
    if (name == nullptr) return false;
    const size_t p = size_t(name - inbuf);
    // Name, colon, one space and 24 key characters take 43 bytes; a request ends with CR LF CR LF after it.
    if (inbuflen < p + 47) return false;
    char c_key[25] = {};
    std::strncpy(c_key, name + 19, 24);  // used as it stands: no trimming, no check

    std::cout << "Client key = '" << c_key << "' " << std::endl;
    SHA1 sha;
    sha.update(std::string(c_key) + WS_GUID);
    const std::string hash = sha.final_bin();
    std::cout << std::endl;
    const std::string hash64 = base64_encode(hash);

    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        hash64 + "\r\n\r\n";
    bufferevent_write(bev, reply.data(), reply.size());
    wsping(bev);
    return true;
}

size_t framehead(const uint8_t* data, size_t nbytes, uint64_t* payload) {
    if (nbytes < 2) return 0;
    const bool masked = data[1] & 0x80;
    const uint8_t code = data[1] & 0x7F;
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

uint64_t unmask(uint8_t* data, int32_t nbytes, int32_t* len) {
    if (nbytes < 2) return 0;
    uint64_t datalen = 0;
    const size_t head = framehead(data, size_t(nbytes), &datalen);
    if (head == 0) return 0;
    // Compared this way round so that a huge 64-bit length cannot wrap.
    if (datalen > uint64_t(nbytes) - head) return 0;
    if (datalen == 0) {
        std::cout << "  pong received" << std::endl;
        *len = 0;
        return head;
    }
    if (data[1] & 0x80) {
        const uint8_t* key = data + head - 4;
        uint8_t* payload = data + head;
        for (uint64_t i = 0; i < datalen; i++) payload[i] ^= key[i % 4];
    }
    *len = int32_t(datalen);
    return head;
}

size_t frameheader(uint8_t opcode, uint64_t n, uint8_t* out) {
    out[0] = FIN | opcode;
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
    for (size_t i = 0; i < 8; i++) out[2 + i] = uint8_t(n >> (56 - 8 * i));
    return 10;
}

static void wsframe(bufferevent* bev, uint8_t opcode, const void* payload, size_t n) {
    // Header and payload go into the output in one go, so nothing can come between them; the payload is
    // copied once, straight into the socket's buffer.
    uint8_t head[10];
    const size_t hl = frameheader(opcode, n, head);
    evbuffer* out = bufferevent_get_output(bev);
    evbuffer_expand(out, hl + n);
    evbuffer_add(out, head, hl);
    if (n) evbuffer_add(out, payload, n);
}

void wstext(bufferevent* bev, const std::string& str) { wsframe(bev, OP_TEXT, str.data(), str.size()); }

void wsping(bufferevent* bev) { wsframe(bev, OP_PING, nullptr, 0); }

void wsclose(bufferevent* bev, const uint8_t* code) { wsframe(bev, OP_CLOSE, code, code ? 2 : 0); }

void wsframes(ServerState& sest, bufferevent* bev, ConnState& conn, uint8_t* bytes, size_t n) {
    {
        std::string line = "read " + std::to_string(n) + " bytes: ";
        char hex[4];
        for (size_t i = 0; i < n; i++) {
            int len = std::snprintf(hex, sizeof hex, "%x ", unsigned(bytes[i]));
            line.append(hex, size_t(len));
        }
        std::cout << line << std::endl;
    }

    // A frame cut by the transport left its head behind: parse it together with this read.
    std::string joined;
    if (!conn.partial.empty()) {
        joined.swap(conn.partial);
        joined.append(reinterpret_cast<const char*>(bytes), n);
        bytes = reinterpret_cast<uint8_t*>(joined.data());
        n = joined.size();
    }

    size_t cur = 0;
    while (n - cur >= 2) {
        char hex[24];
        std::snprintf(hex, sizeof hex, "%zx", cur);
        std::cout << "decoding: " << hex << std::endl;

        uint64_t declared = 0;
        if (framehead(bytes + cur, n - cur, &declared) && declared > FRAME_PAYLOAD_CAP) {
            // Not worth waiting for, and the stream cannot be trusted after it.
            std::cout << "Dropping weird message\n";
            disconnect(bev, sest);
            return;
        }
        int32_t msglen = 0;
        const uint64_t offset = unmask(bytes + cur, int32_t(n - cur), &msglen);
        if (offset == 0) break;  // the rest comes with a later read
        if (msglen == 0) {
            std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(offset));
            std::cout << "Empty message offset " << hex << std::endl;
        }
        const uint8_t opcode = bytes[cur] & 0x0F;
        cur += offset;
        if (opcode == OP_CLOSE) {
            // Answer with the client's status code, let the player go at once so it can reconnect with its
            // pid, and close once the answer is out. Later bytes are dropped.
            wsclose(bev, msglen >= 2 ? bytes + cur : nullptr);
            unbind(sest, conn);
            conn.connf = Connf::DISCONNECTING;
            conn.partial.clear();
            return;
        }
        if (msglen > 0 && conn.cpid != 0) oncommand(sest, conn, bytes[cur]);
        cur += size_t(msglen);
    }
    // Zero or more bytes of a frame still to be completed; never more than one frame's worth.
    conn.partial.assign(reinterpret_cast<const char*>(bytes) + cur, n - cur);
}
