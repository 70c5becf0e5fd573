/*
 * Computes SHA-1 over input that may arrive in pieces. update collects bytes in the buffer and
 * compresses each full 64-byte block into the digest, while transforms counts the blocks so that
 * final_bin can work out the message length. final_bin pads the rest, writes out the digest and
 * resets the state for the next message.
 */
#include "sha1.h"

#include <sstream>

namespace {

constexpr size_t BLOCK_INTS = 16;  // 32-bit words per block
constexpr size_t BLOCK_BYTES = BLOCK_INTS * 4;

void reset(uint32_t digest[5], std::string& buffer, uint64_t& transforms) {
    digest[0] = 0x67452301;
    digest[1] = 0xefcdab89;
    digest[2] = 0x98badcfe;
    digest[3] = 0x10325476;
    digest[4] = 0xc3d2e1f0;
    buffer.clear();
    transforms = 0;
}

// bits must be 1 to 31, since a shift by 32 is undefined; the callers use 1, 5 and 30.
uint32_t rol(uint32_t value, unsigned bits) { return (value << bits) | (value >> (32 - bits)); }

// The message schedule is the block itself, used as a 16-word circular array (FIPS 180-4, 6.1.3).
uint32_t blk(const uint32_t block[BLOCK_INTS], size_t i) {
    // Adding 13, 8 and 2 modulo 16 reaches 3, 8 and 14 words back. Step 16 has i = 0 and mixes
    // words 13, 8, 2 and 0.
    return rol(block[(i + 13) & 15] ^ block[(i + 8) & 15] ^ block[(i + 2) & 15] ^ block[i], 1);
}

// The mix takes the bit of x where w has a 1 and that of y where it has a 0. The first 16 steps
// use the block words as they are.
void R0(uint32_t block[], uint32_t v, uint32_t& w, uint32_t x, uint32_t y, uint32_t& z, size_t i) {
    z += ((w & (x ^ y)) ^ y) + block[i] + 0x5a827999 + rol(v, 5);
    w = rol(w, 30);
}
// From step 16 on, word i is replaced by its successor first; the old value is not needed again.
void R1(uint32_t block[], uint32_t v, uint32_t& w, uint32_t x, uint32_t y, uint32_t& z, size_t i) {
    block[i] = blk(block, i);
    z += ((w & (x ^ y)) ^ y) + block[i] + 0x5a827999 + rol(v, 5);
    w = rol(w, 30);
}
void R2(uint32_t block[], uint32_t v, uint32_t& w, uint32_t x, uint32_t y, uint32_t& z, size_t i) {
    block[i] = blk(block, i);
    z += (w ^ x ^ y) + block[i] + 0x6ed9eba1 + rol(v, 5);
    w = rol(w, 30);
}
// Each result bit is the majority of the three input bits.
void R3(uint32_t block[], uint32_t v, uint32_t& w, uint32_t x, uint32_t y, uint32_t& z, size_t i) {
    block[i] = blk(block, i);
    z += (((w | x) & y) | (w & x)) + block[i] + 0x8f1bbcdc + rol(v, 5);
    w = rol(w, 30);
}
void R4(uint32_t block[], uint32_t v, uint32_t& w, uint32_t x, uint32_t y, uint32_t& z, size_t i) {
    block[i] = blk(block, i);
    z += (w ^ x ^ y) + block[i] + 0xca62c1d6 + rol(v, 5);
    w = rol(w, 30);
}

void transform(uint32_t digest[5], uint32_t block[BLOCK_INTS], uint64_t& transforms) {
    uint32_t a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    // Instead of shifting the five working variables after every step, each step gets them in rotated
    // roles; the pattern repeats every five steps.
    using Step = void (*)(uint32_t[], uint32_t, uint32_t&, uint32_t, uint32_t, uint32_t&, size_t);
    // The switch to R1 falls inside a group of five: step 15 is R0, steps 16 to 19 are R1.
    auto pick = [](size_t s) -> Step { return s < 16 ? R0 : s < 20 ? R1 : s < 40 ? R2 : s < 60 ? R3 : R4; };
    for (size_t t = 0; t < 80; t += 5) {
        pick(t)(block, a, b, c, d, e, t % 16);
        // The step before left its new value in e, so e now plays the first role. After five steps
        // the names are back in place.
        pick(t + 1)(block, e, a, b, c, d, (t + 1) % 16);
        pick(t + 2)(block, d, e, a, b, c, (t + 2) % 16);
        pick(t + 3)(block, c, d, e, a, b, (t + 3) % 16);
        pick(t + 4)(block, b, c, d, e, a, (t + 4) % 16);
    }
    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
    transforms++;
}

void buffer_to_block(const std::string& buffer, uint32_t block[BLOCK_INTS]) {
    for (size_t i = 0; i < BLOCK_INTS; i++) {
        // Big-endian: bytes 61 62 63 80 give 0x61626380. Without the uint8_t cast a byte from 0x80
        // up could be sign-extended over its neighbours.
        block[i] = uint32_t(uint8_t(buffer[4 * i])) << 24 | uint32_t(uint8_t(buffer[4 * i + 1])) << 16 |
                   uint32_t(uint8_t(buffer[4 * i + 2])) << 8 | uint32_t(uint8_t(buffer[4 * i + 3]));
    }
}

}  // namespace

SHA1::SHA1() { reset(digest, buffer, transforms); }

void SHA1::update(const std::string& s) {
    std::istringstream is(s);
    update(is);
}

void SHA1::update(std::istream& is) {
    for (;;) {
        char sbuf[BLOCK_BYTES];
        // Asks only for what the block lacks: with 10 bytes pending, 54.
        is.read(sbuf, std::streamsize(BLOCK_BYTES - buffer.size()));
        buffer.append(sbuf, size_t(is.gcount()));
        // A short read means the stream has ended; the rest waits for the next update or
        // final_bin.
        if (buffer.size() != BLOCK_BYTES) return;
        uint32_t block[BLOCK_INTS];
        buffer_to_block(buffer, block);
        transform(digest, block, transforms);
        buffer.clear();
    }
}

std::string SHA1::final_bin() {
    // Taken before the padding, which must not count: "abc" gives 24.
    const uint64_t total_bits = (transforms * BLOCK_BYTES + buffer.size()) * 8;

    buffer += char(0x80);
    const size_t orig_size = buffer.size();
    // At most 63 bytes were pending, so with the 0x80 this only ever grows the buffer or leaves
    // it.
    buffer.resize(BLOCK_BYTES, '\0');

    uint32_t block[BLOCK_INTS];
    buffer_to_block(buffer, block);
    // From 56 pending bytes on, the 8-byte length no longer fits behind the padding: one more block.
    if (orig_size > BLOCK_BYTES - 8) {
        // orig_size includes the 0x80: 55 pending bytes make 56 and fit, 56 make 57 and come here.
        // The transform overwrote the block, so its words are zeroed again.
        transform(digest, block, transforms);
        for (size_t i = 0; i < BLOCK_INTS - 2; i++) block[i] = 0;
    }
    block[BLOCK_INTS - 2] = uint32_t(total_bits >> 32);
    block[BLOCK_INTS - 1] = uint32_t(total_bits);
    transform(digest, block, transforms);

    std::string result(20, '\0');
    for (size_t i = 0; i < 5; i++) {
        for (size_t j = 0; j < 4; j++) result[4 * i + j] = char(digest[i] >> (24 - 8 * j));
    }
    reset(digest, buffer, transforms);
    return result;
}
