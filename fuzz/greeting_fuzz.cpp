// Arbitrary bytes as the first reads of a fresh connection: the greeting dispatch, and after a successful
// upgrade the frame loop behind it.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerState& sest = fuzz::server();
    static bufferevent* bound = [&] {
        // The connection of BOUND_PID, so that "already connected" can be reached.
        bufferevent* bev = fuzz::connect(sest);
        ConnState& conn = sest.connst[connkey(bev)];
        conn.connf = Connf::WSREQUESTED | Connf::WSACCEPTED;
        conn.cpid = fuzz::BOUND_PID;
        sest.players[fuzz::BOUND_PID].connst = &conn;
        return bev;
    }();
    (void)bound;

    bufferevent* bev = fuzz::connect(sest);
    for (const auto& read : fuzz::reads(data, size)) {
        if (!fuzz::alive(sest, bev)) break;
        fuzz::feed(sest, bev, read);
    }
    fuzz::cleanup(sest, bev);
    return 0;
}
