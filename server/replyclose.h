// An HTTP reply after which the connection closes, written straight to the socket: one system call where the
// buffered socket would take an enabling of writes, a write and a disabling.
#pragma once

#include <event2/bufferevent.h>

#include <string_view>

// Sends an HTTP reply after which the connection closes (a join's, the stats'); the record must already be
// Connf::DISCONNECTING. The reply goes straight to the socket, which takes a reply this small whole, and then
// the connection closes at once, as the write callback closes it once the output has drained: bev is gone on return.
// What the kernel does not take waits in the output, and the connection closes when it has gone.
void replyandclose(bufferevent* bev, std::string_view reply);
