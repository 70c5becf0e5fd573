// SHA-1 (FIPS 180-4), as the WebSocket handshake needs it for Sec-WebSocket-Accept. Not for security.
#pragma once

#include <cstdint>
#include <istream>
#include <string>

class SHA1 {
public:
    SHA1();
    // Several calls hash the concatenation of their inputs; every byte, NUL included, is data.
    void update(const std::string& s);
    void update(std::istream& is);
    // The 20 raw digest bytes; the object is reset afterwards and can hash a new message.
    std::string final_bin();

private:
    uint32_t digest[5];
    std::string buffer;  // bytes not yet compressed; fewer than 64 after every update
    uint64_t transforms; // 64-byte blocks compressed so far
};
