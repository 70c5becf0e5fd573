// A message from the world's bus, as hostile as anybody who can publish on the Redis makes it, on one of the
// channels a process follows: the decoder, the check against the channel, the table of the other processes'
// players and the views that show them. A message the decoder takes must encode back to the same bytes;
// whatever it takes must show within every view without reading or writing out of bounds, and be forgotten
// once its sender is silent.
#include <chrono>

#include "fuzz_common.h"
#include "presence.h"
#include "remote.h"
#include "view.h"

namespace {

const TimePoint T0{std::chrono::seconds(1700000000)};
constexpr uint64_t SELF = 1;

struct World {
    ServerState sest;
    Remote remote;
    uint64_t campaign{};
    World() {
        fuzz::quiet();
        mtwister.seed(1);
        mkcampaign(sest);
        campaign = 0x0123456789abcdefu;
        initremote(remote, sest, "maze", SELF, campaign);
        remote.following.assign(remote.following.size(), true);
        // A receiver in every room, in the middle of it, and one at its corner.
        uint32_t pid = 100;
        for (Room* room : sest.campaign) {
            for (const Vec at : {Vec{int32_t(room->rwidth) * 500, int32_t(room->rwidth) * 500}, Vec{1, 1}}) {
                Player& p = joined(sest, pid++);
                place(sest, p, *room, at);
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* w = new World;
    FuzzedDataProvider fdp(data, size);
    // The channel first (from the end of the input), the message's bytes from its front.
    const size_t nlevels = w->remote.levelchannels.size();
    const size_t which = fdp.ConsumeIntegralInRange<size_t>(0, nlevels + 1);
    const std::string channel = which < nlevels    ? w->remote.levelchannels[which]
                                : which == nlevels ? w->remote.beatchannel
                                                   : std::string("maze:elsewhere");
    const std::string payload = fdp.ConsumeRemainingBytesAsString();

    Presence msg;
    if (decodepresence(payload, w->remote.widths, &msg)) {
        std::string again;
        encodepresence(msg, &again);
        if (again != payload) std::abort();
    }
    Counters c;
    receivemessage(w->remote, c, channel, payload, T0);
    // The same bytes as another process's, of this campaign, so the table takes them whatever ids they carry.
    if (payload.size() >= PRESENCE_HEADER) {
        std::string theirs = payload;
        for (size_t i = 0; i < 8; i++) theirs[8 + i] = char(i == 7 ? 2 : 0);
        for (size_t i = 0; i < 8; i++) theirs[16 + i] = char(uint8_t(w->campaign >> (56 - 8 * i)));
        receivemessage(w->remote, c, channel, theirs, T0);
    }
    if (c.worlddropped > c.worldreceived) std::abort();

    refreshremote(w->sest, w->remote, T0);
    std::string view;
    for (const Room* room : w->sest.campaign) {
        for (const auto& [pid, p] : room->players) {
            viewmessage(view, *p, *room, p->pos.x / 1000, p->pos.y / 1000);
            // The window and the own record at least; every record at most 34 characters with 32-bit velocities.
            if (view.size() < 49 + 20 || view.size() > 49 + 44 + 64 * (room->players.size() + room->remote.size())) {
                std::abort();
            }
        }
    }
    // Silence: everything taken is forgotten.
    refreshremote(w->sest, w->remote, T0 + std::chrono::seconds(1));
    for (const Room* room : w->sest.campaign) {
        if (!room->remote.empty()) std::abort();
    }
    if (!w->remote.peers.empty()) std::abort();
    return 0;
}
