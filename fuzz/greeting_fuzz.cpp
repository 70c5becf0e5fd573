// Arbitrary bytes as the first reads of a fresh connection: the greeting dispatch, and after a successful
// upgrade the frame loop behind it.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerState& sest = fuzz::server();
    static bufferevent* bound = [&] {
        // The connection of BOUND_PID, so that "already connected" can be reached.
        bufferevent* bev = fuzz::connect(sest);
        upgraded(sest.connst[connkey(bev)], sest.players[fuzz::BOUND_PID]);
        return bev;
    }();
    (void)bound;

    bufferevent* bev = fuzz::connect(sest);
    for (const auto& read : fuzz::reads(data, size)) {
        if (!fuzz::alive(sest, bev)) break;
        feed(sest, bev, read.data(), read.size());
    }
    fuzz::cleanup(sest, bev);
    return 0;
}
