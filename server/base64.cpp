#include "base64.h"

#include <cstdint>

std::string base64_encode(const std::string& in) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    // Bit accumulator: only the low 12 bits are ever read, so it is kept reduced to them.
    uint32_t val = 0;
    int valb = -6;
    for (unsigned char c : in) {
        val = ((val << 8) + c) & 0xFFF;
        valb += 8;
        while (valb >= 0) {
            out.push_back(ALPHABET[(val >> valb) & 0x3F]);
            valb -= 6;
        }
    }
    if (valb > -6) out.push_back(ALPHABET[((val << 8) >> (valb + 8)) & 0x3F]);
    while (out.size() % 4) out.push_back('=');
    return out;
}
