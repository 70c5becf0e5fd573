/*
 * Settles which campaign this process plays, over one blocking hiredis connection that is freed
 * when loading ends. joinworld generates a campaign in a scratch state and offers its rooms to
 * loadworld, which logs in, checks the eviction policy and, with sentinels, the role, then stores
 * the offer if the key is absent. What the key then holds is read back, decoded and installed in
 * sest. A step that fails puts its reason in *error and makes joinworld return false.
 */
#include "worldstart.h"

#include <hiredis/hiredis.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>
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
    // True when a call failed, with the reason in *error. A null reply means the connection broke,
    // so the text comes from the context; an error reply carries Redis's own words. A nil reply
    // counts as success, which the SET below relies on.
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
    // A master with min-replicas-to-write refuses writes until its replicas have synced: asked again, for a
    // while, rather than ending a start that is only early.
    const auto giveup = std::chrono::steady_clock::now() + std::chrono::seconds(START_NOREPLICAS_S);
    ReplyPtr set = runsync(c.get(), Argv({"SET", key, offered, "NX"}));
    // Only the replica refusal is asked again: a null reply, another error or a success leaves the
    // loop at once. Past the deadline the last refusal is still in set, and failed() reports it.
    for (bool said = false; set != nullptr && set->type == REDIS_REPLY_ERROR &&
                            waitsforreplicas(std::string_view(set->str, set->len)) &&
                            std::chrono::steady_clock::now() < giveup;) {
        if (!said) {
            std::cout << "World: " << where << " has too few replicas to write yet (NOREPLICAS); asking again for up to "
                      << START_NOREPLICAS_S << " s" << std::endl;
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(START_RETRY_MS));
        set = runsync(c.get(), Argv({"SET", key, offered, "NX"}));
    }
    if (failed(set)) return false;
    // SET with NX answers nil when the key exists. Of two processes starting together, the first
    // gets OK and the second nil, and both then GET the first one's campaign.
    const ReplyPtr got = runsync(c.get(), Argv({"GET", key}));
    if (failed(got)) return false;
    // The type comes first, since str is a value only in a string reply; samesizes sees only a
    // campaign that decoded.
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
    if (!opts.worldsentinels.empty() && opts.worldreplicas == 0) {
        std::cout << "World: --world-replicas 0 with sentinels: joins and level changes acknowledged while the master is "
                     "cut off from the sentinels may be lost when it is demoted" << std::endl;
    }
    // Generated apart from sest, which receives only the campaign read back from Redis, even when
    // that is this very offer.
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
