// Shared constants of the connection flag word and the Base64 encoder of the WebSocket handshake.
#pragma once

#include <cstdint>
#include <string>

// The flag word of a connection (ConnState::connf). The greeting test is an equality test with RESET;
// the others are bit tests.
namespace Connf {
constexpr uint32_t RESET = 0;          // fresh: the next read is a greeting
constexpr uint32_t FAILED = 1;         // being torn down; the record is erased in the same step
constexpr uint32_t DISCONNECTING = 2;  // a reply is queued: close once the output has drained
constexpr uint32_t WSREQUESTED = 4;    // set with WSACCEPTED; nothing depends on it
constexpr uint32_t WSACCEPTED = 8;     // the connection speaks WebSocket frames
}  // namespace Connf

// Standard Base64 with "=" padding and no line breaks.
std::string base64_encode(const std::string& in);
