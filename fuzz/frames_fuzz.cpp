// Arbitrary bytes, cut into several reads, from the client of an upgraded connection: the frame loop, the
// carry-over of cut frames, the close frame and the commands.
#include "fuzz_common.h"
#include "rules.h"
#include "wscodec.h"

// A client's frame header at its longest: the 64-bit length form and the masking key.
constexpr size_t CLIENT_HEADER_MAX = WS_HEADER_MAX + 4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerState& sest = fuzz::server();
    bufferevent* bev = fuzz::connect(sest);
    ConnState& conn = sest.connst[connkey(bev)];
    Player& player = sest.players[fuzz::FREE_PIDS[0]];
    upgraded(conn, player);
    levelup(sest, player);

    for (const auto& read : fuzz::reads(data, size)) {
        if (!fuzz::alive(sest, bev)) break;
        feed(sest, bev, read.data(), read.size());
        // What waits for the next read is never more than one frame: the longest header and the payload cap.
        if (fuzz::alive(sest, bev) && conn.partial.size() > CLIENT_HEADER_MAX + FRAME_PAYLOAD_CAP) std::abort();
    }
    fuzz::cleanup(sest, bev);
    return 0;
}
