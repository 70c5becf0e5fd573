// Base64 for the WebSocket handshake's accept value (and the bot's keys).
#pragma once

#include <string>

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(const std::string& in);
