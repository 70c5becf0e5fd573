#include "wsread.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "log.h"
#include "players.h"
#include "rules.h"
#include "wscodec.h"
#include "wswrite.h"

After wsframes(ServerState& sest, bufferevent* bev, ConnState& conn, uint8_t* bytes, size_t n) {
    if (chatty()) {
        // Every key a player presses comes through here: the bytes are written out by hand, not formatted.
        static constexpr char DIGITS[] = "0123456789abcdef";
        std::string line = "read " + std::to_string(n) + " bytes: ";
        line.reserve(line.size() + 3 * n);
        for (size_t i = 0; i < n; i++) {
            if (bytes[i] >= 16) line += DIGITS[bytes[i] >> 4];
            line += DIGITS[bytes[i] & 15];
            line += ' ';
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
        if (chatty()) std::cout << "decoding: " << std::string_view(hex, size_t(std::to_chars(hex, hex + sizeof hex, cur, 16).ptr - hex))
                  << std::endl;

        const Frame f = parseframe(bytes + cur, n - cur, FRAME_PAYLOAD_CAP);
        if (f.status == FrameStatus::TooLarge) {
            // Not worth waiting for, and the stream cannot be trusted after it.
            chat() << "Dropping weird message\n";
            sest.counters.oversizedframedrops++;
            return After::TearDown;
        }
        if (f.status == FrameStatus::NeedMore) break;  // the rest comes with a later read
        if (f.len == 0 && chatty()) {
            // Any empty frame is taken for the answer to our ping.
            std::cout << "  pong received" << std::endl;
            std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(f.head));
            std::cout << "Empty message offset " << hex << std::endl;
        }
        cur += f.head;
        if (f.opcode == WS_CLOSE) {
            sest.counters.closeframes++;
            // Answer with the client's status code, let the player go at once so it can reconnect with its
            // pid, and close once the answer is out. Later bytes are dropped.
            wsclose(bev, f.len >= 2 ? bytes + cur : nullptr);
            unbind(sest, conn);
            conn.connf = Connf::DISCONNECTING;
            conn.partial.clear();
            return After::Keep;
        }
        // A pong answers a ping (the handshake's, the keepalive's) and says nothing: whatever its payload
        // holds, it is no key the player pressed.
        if (f.len > 0 && conn.cpid != 0 && f.opcode != WS_PONG) oncommand(sest, conn, bytes[cur]);
        cur += size_t(f.len);
    }
    // Zero or more bytes of a frame still to be completed; never more than one frame's worth.
    conn.partial.assign(reinterpret_cast<const char*>(bytes) + cur, n - cur);
    return After::Keep;
}
