// SHA-1 and Base64 against digests computed independently (Python's hashlib) when the tests were written.
#include <gtest/gtest.h>

#include <string>

#include "base64.h"
#include "sha1.h"

namespace {

// Runs messages through SHA1 and base64_encode and compares the results with fixed strings. A
// digest leaves final_bin as raw bytes, which hex turns into lowercase text for the tables. The
// tests vary the message length, the way a message is cut into updates, and the reuse of one
// object after final_bin.
std::string hex(const std::string& raw) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    // With a signed char, 0xa9 would be negative and index before DIGITS; unsigned, it gives
    // entries 10 and 9, "a9".
    for (unsigned char c : raw) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

std::string sha1hex(const std::string& message) {
    SHA1 sha;
    sha.update(message);
    return hex(sha.final_bin());
}

}  // namespace

// 55 bytes still leave room for the length in the last block, 56 to 63 need a second one, 64 and 65 cross a
// block boundary in update.
TEST(Sha1, KnownDigestsAroundTheBlockBoundaries) {
    // A std::string message keeps its length, so the case with NULs hashes six bytes instead of
    // ending after "a".
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {std::string("a\0b\0\0c", 6), "49195bbb91b7fb2243b6a152bc98366ac1458642"},
    };
    for (const Case& c : cases) EXPECT_EQ(sha1hex(c.message), c.digest) << "length " << c.message.size();
}

TEST(Sha1, DigestIsTwentyRawBytes) {
    SHA1 sha;
    sha.update("abc");
    const std::string raw = sha.final_bin();
    // Fatal on failure, because the lines below index bytes 0 and 19.
    ASSERT_EQ(raw.size(), 20u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0xa9);
    EXPECT_EQ(static_cast<unsigned char>(raw[19]), 0x9d);
}

// Bytes 0..64: the message holds NULs and crosses a block, cut at every point into two updates.
TEST(Sha1, SplitUpdatesHashTheConcatenation) {
    std::string message;
    for (int i = 0; i < 65; i++) message += char(i);
    // The first and last cuts make one of the two updates empty.
    for (size_t cut = 0; cut <= message.size(); cut++) {
        SHA1 sha;
        sha.update(message.substr(0, cut));
        sha.update(message.substr(cut));
        EXPECT_EQ(hex(sha.final_bin()), "69bd728ad6e13cd76ff19751fde427b00e395746") << "cut at " << cut;
    }
    // Many small pieces, one of them empty.
    SHA1 sha;
    // Nine pieces of 7 bytes, then substr clamps the tenth to the 2 left.
    for (size_t i = 0; i < message.size(); i += 7) sha.update(message.substr(i, 7));
    sha.update("");
    EXPECT_EQ(hex(sha.final_bin()), "69bd728ad6e13cd76ff19751fde427b00e395746");
}

TEST(Sha1, SecondFinalGivesTheEmptyDigest) {
    SHA1 sha;
    sha.update(std::string(70, 'x'));
    // Called only for its effect on the object: neither the full block nor the 6 bytes after it
    // may leak into the next digest.
    sha.final_bin();
    EXPECT_EQ(hex(sha.final_bin()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    sha.update("abc");
    EXPECT_EQ(hex(sha.final_bin()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Base64, EncodesWithPadding) {
    const std::string digest = [] {
        SHA1 sha;
        sha.update("abc");
        return sha.final_bin();
    }();
    // Lengths cover each remainder modulo 3; the 20-byte digest leaves 2, hence one "=".
    struct Case {
        std::string in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"a", "YQ=="},
        {"ab", "YWI="},
        {"abc", "YWJj"},
        {"abcd", "YWJjZA=="},
        {std::string("\xff\xfe\0", 3), "//4A"},
        {digest, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0="},
    };
    for (const Case& c : cases) EXPECT_EQ(base64_encode(c.in), c.out) << "input of " << c.in.size() << " bytes";
}
