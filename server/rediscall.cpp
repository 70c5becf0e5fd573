/*
 * Puts addresses, ids and commands into the forms the log and hiredis take, and reads hiredis
 * replies back. A command goes out through runsync() as an Argv and returns as a reply the caller
 * owns; replyof() and readrolemaster() only look into that reply, and the text replyof() hands on
 * lives no longer than it.
 */
#include "rediscall.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netdb.h>

#include <cinttypes>
#include <cstdio>

std::string hostport(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string processid(uint64_t self) {
    // Sixteen digits and the terminating zero. The zero padding gives every id the same length:
    // 255 becomes 00000000000000ff.
    char id[17];
    std::snprintf(id, sizeof id, "%016" PRIx64, self);
    return id;
}

std::string numerichost(const std::string& host) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return host;
    char text[INET6_ADDRSTRLEN] = "";
    // This points into the found list, so the address must be turned into text before
    // freeaddrinfo() releases it.
    const void* addr = found->ai_family == AF_INET6
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
    const bool ok = inet_ntop(found->ai_family, addr, text, sizeof text) != nullptr;
    freeaddrinfo(found);
    return ok ? text : host;
}

// The result points into user and password, so both strings must outlive it.
Argv authargs(const std::string& user, const std::string& password) {
    return user.empty() ? Argv({"AUTH", password}) : Argv({"AUTH", user, password});
}

ReplyPtr runsync(redisContext* c, const Argv& a) {
    return ReplyPtr(static_cast<redisReply*>(redisCommandArgv(c, a.count(), a.argv.data(), a.lens.data())),
                    freeReplyObject);
}

Reply replyof(const redisReply* r) {
    Reply out;
    switch (r->type) {
    case REDIS_REPLY_ERROR: out.answer = Answer::Error; break;
    case REDIS_REPLY_STATUS: out.answer = Answer::Status; break;
    case REDIS_REPLY_NIL: out.answer = Answer::Nil; break;
    case REDIS_REPLY_STRING: out.answer = Answer::Text; break;
    case REDIS_REPLY_INTEGER: out.answer = Answer::Number; break;
    default: out.answer = Answer::Other; break;
    }
    if (r->type == REDIS_REPLY_ERROR || r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS) {
        out.text = std::string_view(r->str, r->len);
    }
    out.number = r->type == REDIS_REPLY_INTEGER ? r->integer : 0;
    return out;
}

bool readrolemaster(const redisReply* r) {
    // The order matters: a null reply, an error or an empty array ends in false before element[0]
    // is read.
    return r != nullptr && r->type == REDIS_REPLY_ARRAY && r->elements >= 1 &&
           r->element[0]->type == REDIS_REPLY_STRING &&
           std::string_view(r->element[0]->str, r->element[0]->len) == "master";
}
