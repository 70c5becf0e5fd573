// --world: what this process makes of Redis's own answers, beyond the values it stores: whether its eviction
// policy may throw players away, and which error replies are worth a log line. Pure: text in, verdict out.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "state.h"

// The value of `field` in the text INFO answers ("field:value" lines ending in \r\n); empty when absent.
std::string infofield(std::string_view info, std::string_view field);

// Whether Redis, under this maxmemory-policy, may evict keys that have no expiry: the players' records and
// the campaign have none, so only the allkeys-* policies may throw them away.
// Whether an error reply is a master's refusal to write for lack of replicas (min-replicas-to-write): one
// that has just started, or whose replicas are syncing, takes writes again within seconds.
bool waitsforreplicas(std::string_view error);

bool evictsplayers(std::string_view policy);

// Error replies, logged once per kind and minute: a kind is the command and the error's first word
// ("INCRBY ERR", "SET NOPERM"). Redis answers each command, so a value that makes every tick's command fail
// would otherwise write a line per tick (REPEAT_LOG_S).
constexpr size_t COMMAND_ERROR_KINDS = 64;  // kinds remembered; past this the oldest memory is dropped

struct ErrorLog {
    std::map<std::string, TimePoint> logged;  // kind -> when it was last logged
};

// True when an error reply `error` to `command` at `at` is to be logged: its kind was not logged in the
// last REPEAT_LOG_S seconds. Notes it.
bool logerror(ErrorLog& log, std::string_view command, std::string_view error, TimePoint at);
