// Arbitrary bytes, cut into several reads, from the client of an upgraded connection: the frame loop, the
// carry-over of cut frames, the close frame and the commands.
#include "fuzz_common.h"
#include "world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerState& sest = fuzz::server();
    bufferevent* bev = fuzz::connect(sest);
    // Bound as a successful upgrade leaves it.
    ConnState& conn = sest.connst[connkey(bev)];
    Player& player = sest.players[fuzz::FREE_PIDS[0]];
    conn.connf = Connf::WSREQUESTED | Connf::WSACCEPTED;
    conn.cpid = player.pid;
    player.connst = &conn;
    levelup(sest, player);

    for (const auto& read : fuzz::reads(data, size)) {
        if (!fuzz::alive(sest, bev)) break;
        fuzz::feed(sest, bev, read);
        // What waits for the next read is never more than one frame: the longest header and the payload cap.
        if (fuzz::alive(sest, bev) && conn.partial.size() > 14 + FRAME_PAYLOAD_CAP) std::abort();
    }
    fuzz::cleanup(sest, bev);
    return 0;
}
