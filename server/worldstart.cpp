#include "worldstart.h"

#include <hiredis/hiredis.h>

#include <memory>
#include <utility>
#include <vector>

#include "campaign.h"
#include "maze.h"
#include "rediscall.h"
#include "redischeck.h"

namespace {

// The world's campaign: the one stored there, or else `offer`, stored if absent.
bool loadworld(const Options& opts, const std::string& user, const std::string& password,
               const std::vector<StoredRoom>& offer, std::vector<StoredRoom>* campaign, std::string* error) {
    const std::string where = "the world's Redis at " + hostport(opts.worldhost, opts.worldport);
    const timeval limit{LINK_START_TIMEOUT_S, 0};
    std::unique_ptr<redisContext, void (*)(redisContext*)> c(
        redisConnectWithTimeout(opts.worldhost.c_str(), opts.worldport, limit), redisFree);
    if (c == nullptr || c->err != 0) {
        *error = "cannot reach " + where + ": " + (c != nullptr ? c->errstr : "out of memory");
        return false;
    }
    redisSetTimeout(c.get(), limit);
    const std::string key = opts.worldname + ":campaign";
    const auto failed = [&](const ReplyPtr& r) {
        if (r == nullptr) {
            *error = "lost " + where + ": " + c->errstr;
            return true;
        }
        if (r->type == REDIS_REPLY_ERROR) {
            *error = where + " answered: " + std::string(r->str, r->len);
            return true;
        }
        return false;
    };
    if (!password.empty() && failed(runsync(c.get(), authargs(user, password)))) return false;
    // The players' records and the campaign have no expiry: a policy that evicts any key may throw them away.
    const ReplyPtr info = runsync(c.get(), Argv({"INFO", "memory"}));
    if (failed(info)) return false;
    const std::string policy =
        info->type == REDIS_REPLY_STRING ? infofield(std::string_view(info->str, info->len), "maxmemory_policy") : "";
    if (evictsplayers(policy)) {
        *error = where + " may evict the players (maxmemory-policy " + policy +
                 "); use noeviction or a volatile-* policy";
        return false;
    }
    if (!opts.worldsentinels.empty()) {
        const ReplyPtr role = runsync(c.get(), Argv({"ROLE"}));
        if (failed(role)) return false;
        if (!readrolemaster(role.get())) {
            *error = where + ", which the sentinels name as the master of " + opts.worldmaster + ", is not one";
            return false;
        }
    }
    const std::string offered = encodecampaign(offer);
    if (failed(runsync(c.get(), Argv({"SET", key, offered, "NX"})))) return false;
    const ReplyPtr got = runsync(c.get(), Argv({"GET", key}));
    if (failed(got)) return false;
    if (got->type != REDIS_REPLY_STRING || !decodecampaign(std::string_view(got->str, got->len), campaign) ||
        !samesizes(*campaign)) {
        *error = where + " holds a " + key + " that is not a campaign of this maze-server";
        return false;
    }
    return true;
}

}  // namespace

bool joinworld(ServerState& sest, const Options& opts, const std::string& user, const std::string& password,
               std::string* error) {
    // AUTH takes a user with a password: without one the process would log in as nobody it meant.
    if (!user.empty() && password.empty()) {
        *error = "MAZE_WORLD_USER needs MAZE_WORLD_PASSWORD";
        return false;
    }
    ServerState scratch;
    mkcampaign(scratch);
    std::vector<StoredRoom> campaign;
    if (!loadworld(opts, user, password, campaignrooms(scratch), &campaign, error)) return false;
    if (!installcampaign(sest, std::move(campaign))) {
        *error = "the world's campaign has a room id twice";
        return false;
    }
    return true;
}
