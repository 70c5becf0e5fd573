// --world: the small pieces every user of hiredis here shares: an address as the log shows it, a host
// looked up once, the argument vector of a binary-safe command, one command on a blocking connection, and
// hiredis's replies read as Reply values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "reply.h"

struct redisContext;
struct redisReply;

// "10.0.0.2:6379", "[::1]:6379": an address as the log shows it.
std::string hostport(const std::string& host, int port);

// This process's id in the world (16 hex digits): as the log shows it, and as its leases hold it.
std::string processid(uint64_t self);

// The host's numeric address, looked up once at start: hiredis looks a name up each time it connects,
// blocking, and the game's loop must not wait for a slow resolver at every reconnect. A name that does not
// resolve is returned as it is.
std::string numerichost(const std::string& host);

// The argument vector of one command, binary-safe; it points into the strings it was made from.
struct Argv {
    mutable std::vector<const char*> argv;  // hiredis takes it as non-const
    std::vector<size_t> lens;
    explicit Argv(std::initializer_list<std::string_view> args) { add(args); }
    explicit Argv(const std::vector<std::string>& args) { add(args); }
    template <typename Args>
    void add(const Args& args) {
        for (std::string_view a : args) argv.push_back(a.data()), lens.push_back(a.size());
    }
    int count() const { return int(argv.size()); }
    std::string_view name() const { return lens.empty() ? std::string_view() : std::string_view(argv[0], lens[0]); }
};

// AUTH with the password, as `user` when one is given (else as the default user).
Argv authargs(const std::string& user, const std::string& password);

using ReplyPtr = std::unique_ptr<redisReply, void (*)(void*)>;

// One command on a blocking connection; null when the connection failed (its errstr says why).
ReplyPtr runsync(redisContext* c, const Argv& args);

// Pure: what a hiredis reply is, as the link's users see it. The text points into the reply.
Reply replyof(const redisReply* reply);

// Pure: the answer to ROLE says "master" first. A replica or a sentinel answers otherwise.
bool readrolemaster(const redisReply* reply);
