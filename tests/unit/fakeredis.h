// A Redis stand-in for the world's unit tests, on the harness's own event base and an ephemeral loopback port:
// it reads the commands the link sends on every connection, keeps them in order, and answers each as the test
// says (by default as an empty Redis would, so a link to it comes up). The tests then see what the bus sends
// and hand back the answers they choose, through the real link.
#pragma once

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/listener.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct FakeRedis {
    using Command = std::vector<std::string>;
    // The RESP text that answers one command; empty: the default answer.
    std::function<std::string(const Command&)> answer;
    std::vector<Command> commands;  // every command received, from every connection, in order
    evconnlistener* listener{};
    int port{};

    struct Conn {
        FakeRedis* fake;
        bufferevent* bev;
        std::unique_ptr<redisReader, void (*)(redisReader*)> reader{redisReaderCreate(), redisReaderFree};
    };
    std::vector<std::unique_ptr<Conn>> conns;

    static std::string bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

    // As an empty Redis answers: stored, nothing there, subscribed.
    static std::string byDefault(const Command& c) {
        const std::string& name = c.empty() ? std::string() : c[0];
        if (name == "SUBSCRIBE" || name == "UNSUBSCRIBE") {
            std::string lower = name == "SUBSCRIBE" ? "subscribe" : "unsubscribe";
            return "*3\r\n" + bulk(lower) + bulk(c.size() > 1 ? c[1] : "") + ":1\r\n";
        }
        if (name == "GET") return "$-1\r\n";
        if (name == "PUBLISH" || name == "INCRBY" || name == "DEL") return ":0\r\n";
        if (name == "EXISTS") return ":" + std::to_string(c.size() - 1) + "\r\n";
        if (name == "EVAL") return c.size() > 1 && c[1].find("'DEL'") != std::string::npos ? ":0\r\n" : "$0\r\n\r\n";
        return "+OK\r\n";
    }

    explicit FakeRedis(event_base* eb) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = evconnlistener_new_bind(eb, onaccept, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1,
                                           reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        EXPECT_NE(listener, nullptr);
        socklen_t len = sizeof sin;
        getsockname(evconnlistener_get_fd(listener), reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    ~FakeRedis() {
        for (auto& c : conns) bufferevent_free(c->bev);
        evconnlistener_free(listener);
    }
    FakeRedis(const FakeRedis&) = delete;
    FakeRedis& operator=(const FakeRedis&) = delete;

    // The commands received whose name is `name`.
    std::vector<Command> named(const std::string& name) const {
        std::vector<Command> out;
        for (const Command& c : commands) {
            if (!c.empty() && c[0] == name) out.push_back(c);
        }
        return out;
    }

    // Hangs up on every connection, as a Redis that went away.
    void hangup() {
        for (auto& c : conns) bufferevent_free(c->bev);
        conns.clear();
    }

private:
    static void onaccept(evconnlistener* l, evutil_socket_t fd, sockaddr*, int, void* ptr) {
        auto* fake = static_cast<FakeRedis*>(ptr);
        bufferevent* bev = bufferevent_socket_new(evconnlistener_get_base(l), fd, BEV_OPT_CLOSE_ON_FREE);
        fake->conns.push_back(std::make_unique<Conn>(Conn{fake, bev}));
        bufferevent_setcb(bev, onread, nullptr, nullptr, fake->conns.back().get());
        bufferevent_enable(bev, EV_READ | EV_WRITE);
    }

    static void onread(bufferevent* bev, void* ptr) {
        Conn& c = *static_cast<Conn*>(ptr);
        evbuffer* in = bufferevent_get_input(bev);
        std::string bytes(evbuffer_get_length(in), '\0');
        evbuffer_remove(in, bytes.data(), bytes.size());
        redisReaderFeed(c.reader.get(), bytes.data(), bytes.size());
        void* reply = nullptr;
        while (redisReaderGetReply(c.reader.get(), &reply) == REDIS_OK && reply != nullptr) {
            const auto* r = static_cast<redisReply*>(reply);
            Command cmd;
            for (size_t i = 0; r->type == REDIS_REPLY_ARRAY && i < r->elements; i++) {
                cmd.emplace_back(r->element[i]->str, r->element[i]->len);
            }
            freeReplyObject(reply);
            reply = nullptr;
            c.fake->commands.push_back(cmd);
            std::string out = c.fake->answer ? c.fake->answer(cmd) : std::string();
            if (out.empty()) out = byDefault(cmd);
            bufferevent_write(bev, out.data(), out.size());
        }
    }
};
