// The HTTP replies after which the connection closes, and the one way they are written: straight to the
// socket, one system call where the buffered socket would take an enabling of writes, a write and a disabling.
#pragma once

#include <event2/bufferevent.h>

#include <string>
#include <string_view>

#include "state.h"

// Sends an HTTP reply after which the connection closes (a join's, the stats'); the record must already be
// Connf::DISCONNECTING. The reply goes straight to the socket, which takes a reply this small whole, and then
// the connection closes at once, as the write callback closes it once the output has drained: bev is gone on return.
// What the kernel does not take waits in the output, and the connection closes when it has gone.
void replyandclose(bufferevent* bev, std::string_view reply);

// "HTTP/1.1 200 OK" with the body, as the join and stats replies have it.
std::string httpreply(const std::string& body);

// "HTTP/1.1 503 Service Unavailable" with Retry-After, laid out as httpreply: a join or an upgrade the world
// cannot answer now (its Redis away, fewer replicas than asked): the client, or the front, tries again.
std::string busyreply();

// The busy reply on a connection that waited; the connection closes after it (bev and conn may be gone on
// return, replyandclose). A join's counts as failed.
void answerbusy(bufferevent* bev, ConnState& conn);
