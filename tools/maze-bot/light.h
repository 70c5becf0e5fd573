// Load mode's --light: bots that start and then only receive. Their frames are counted and timed from their
// headers alone; the payloads are never copied out of the kernel (a crowded room's view messages are tens of
// kilobytes each, and reading them would make the bot, not the server, the limit of a load run).
#pragma once

#include "app.h"

// The WebSocket is up and the bot has started: from here on its socket is read here, not by its buffered
// socket. Bytes the buffered socket has read already (the ping behind the 101 reply) are taken first.
void lightstart(Bot& b);
// Frees what lightstart set up; for closebot.
void lightstop(Bot& b);
