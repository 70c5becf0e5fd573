/*
 * Builds the requests and masked frames a bot sends, and parses the replies, frame headers and
 * view messages it receives. The functions work on bytes handed to them and keep nothing between
 * calls, so the caller gathers the input and calls a reply parser again with the longer buffer for
 * as long as it returns MORE. The key made by wskey goes into the upgrade request and must be
 * kept, because parseupgrade checks the reply against it. After that, serverframe and parseview
 * read what arrives, and clientframe wraps what is sent.
 */
#include "proto.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "base64.h"
#include "wscodec.h"

namespace {

// Head complete (through CR LF CR LF)? Returns its length, or 0.
size_t headlength(std::string_view in) {
    // 0 can stand for "incomplete" because a whole head is at least the 4 bytes of its ending.
    const size_t end = in.find("\r\n\r\n");
    return end == std::string_view::npos ? 0 : end + 4;
}

// A reply quoted in an error line: its first line, printable characters only, bounded.
std::string firstline(std::string_view in) {
    std::string out;
    for (char c : in.substr(0, in.find('\r'))) {
        if (out.size() >= 60) break;
        out += (c >= 32 && c < 127) ? c : '?';
    }
    return out.empty() ? "an empty reply" : "\"" + out + "\"";
}

// The value of a header field in a reply head, or npos when absent. Field names are matched without regard
// to case: the server writes "Content-length", nginx passing the reply on writes "Content-Length".
size_t fieldvalue(std::string_view head, std::string_view name) {
    // The search starts at the first CR LF, which skips the status line. The result is an offset
    // into head, and the first matching field wins.
    for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2);
        // line runs on to the end of head, not just to its own CR LF. The size test must come
        // first, as it keeps the colon lookup in bounds.
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; i++) {
            same = std::tolower(uint8_t(line[i])) == std::tolower(uint8_t(name[i]));
        }
        if (!same) continue;
        size_t v = at + 2 + name.size() + 1;
        while (v < head.size() && head[v] == ' ') v++;
        return v;
    }
    return std::string_view::npos;
}

// Takes a number off the front of s and leaves the rest: "12,5" gives 12 and leaves ",5". A minus
// sign is accepted, a plus sign or leading space is not. On failure, overflow included, s is
// unchanged.
bool parseint(std::string_view& s, int64_t& value) {
    auto res = std::from_chars(s.data(), s.data() + s.size(), value);
    if (res.ec != std::errc() || res.ptr == s.data()) return false;
    s.remove_prefix(size_t(res.ptr - s.data()));
    return true;
}
}  // namespace

std::string joinrequest(const std::string& host, uint32_t index) {
    return "GET /?canijoinpls=" + std::to_string(index) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Seconds to wait before trying again. Only a plain count of seconds is understood: a missing
// field, a date or a negative number gives 1, and "0" gives no wait.
double retryafter(std::string_view head) {
    const size_t at = fieldvalue(head, "Retry-After");
    if (at == std::string_view::npos) return 1;
    std::string_view num = head.substr(at, head.find('\r', at) - at);
    int64_t v = 0;
    if (!parseint(num, v) || !num.empty() || v < 0) return 1;
    return std::min(double(v), RETRY_AFTER_MAX_S);
}

Reply parsejoin(std::string_view in, uint32_t* pid, std::string* why) {
    const size_t head = headlength(in);
    if (head == 0) return Reply::MORE;
    // The first 12 characters hold the version and the status code. A 503 or a refusal is decided
    // from the head alone, without waiting for the body.
    if (in.substr(0, 12) == "HTTP/1.1 503") {
        *why = firstline(in);
        return Reply::BUSY;
    }
    if (in.substr(0, 12) != "HTTP/1.1 200") {
        *why = firstline(in);
        return Reply::REFUSED;
    }
    // Only the head is searched, so text in the body cannot pass for the field. The offset holds
    // for in as well, since the head is its beginning.
    const size_t cl = fieldvalue(in.substr(0, head), "Content-Length");
    size_t bodylen = 0;
    if (cl != std::string_view::npos) {
        std::string_view num = in.substr(cl);
        int64_t v = 0;
        if (!parseint(num, v) || v < 0 || v > 4096) {
            *why = "a bad Content-length";
            return Reply::REFUSED;
        }
        bodylen = size_t(v);
        if (in.size() - head < bodylen) return Reply::MORE;
    } else {
        bodylen = in.size() - head;  // the server closes after the body; the caller passes what it has
    }
    std::string_view body = in.substr(head, bodylen);
    int64_t v = -1;
    // The order of these tests matters: the prefix is removed only once it has matched, and the
    // number must then use up the body. "Hello, 42" gives pid 42; a trailing newline, a 0 or a
    // value beyond 32 bits is refused.
    if (body.substr(0, 7) != "Hello, " || !(body.remove_prefix(7), parseint(body, v)) || !body.empty() ||
        v <= 0 || v > int64_t(UINT32_MAX)) {
        *why = "body \"" + std::string(in.substr(head, std::min<size_t>(bodylen, 40))) + "\"";
        return Reply::REFUSED;
    }
    *pid = uint32_t(v);
    return Reply::OK;
}

// The 16 random bytes that the WebSocket handshake asks for, in base64. The machine's byte order
// makes no difference, as the server only hashes the text.
std::string wskey(uint64_t r1, uint64_t r2) {
    std::string raw(16, '\0');
    std::memcpy(raw.data(), &r1, 8);
    std::memcpy(raw.data() + 8, &r2, 8);
    return base64_encode(raw);
}

std::string upgraderequest(const std::string& host, uint16_t port, uint32_t pid, const std::string& key) {
    // "Connection: Upgrade" must stand exactly so: the server looks for that text, not for a token list.
    return "GET /?pid=" + std::to_string(pid) + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// An IPv6 address gets its brackets back, and port 80, the default for HTTP, is left out: "::1"
// with 8080 gives "[::1]:8080".
std::string hostheader(const std::string& host, uint16_t port) {
    const std::string name = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return port == 80 ? name : name + ":" + std::to_string(port);
}

std::string frontjoinrequest(const std::string& host, uint32_t n) {
    // The front keeps a connection alive unless told otherwise; the bot is done with it after the reply.
    return "GET /join?canijoinpls=" + std::to_string(n) + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n\r\n";
}

std::string frontupgraderequest(const std::string& host, uint32_t pid, uint32_t n, const std::string& key) {
    return "GET /ws?pid=" + std::to_string(pid) + "&n=" + std::to_string(n) + " HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// Splits at the last colon, so "[::1]:8080" gives "::1" and 8080. host and port are written only
// on success.
bool parsehostport(std::string_view text, std::string* host, uint16_t* port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = text.substr(0, colon), digits = text.substr(colon + 1);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
        if (name.find(':') == std::string_view::npos) return false;
    } else if (name.find_first_of(":[]") != std::string_view::npos) {
        return false;  // an IPv6 address needs its brackets, or its last group would be taken for the port
    }
    // Five digits at most keep v below 100000, so the sum cannot overflow before the check against
    // 65535. Refusing a leading 0 also rules out port 0.
    if (name.empty() || digits.empty() || digits.size() > 5 || digits[0] == '0') return false;
    uint32_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint32_t(c - '0');
    }
    if (v > 65535) return false;
    *host = std::string(name);
    *port = uint16_t(v);
    return true;
}

// On OK, headlen tells where the reply ends; bytes behind it already belong to the WebSocket
// stream and must not be thrown away.
Reply parseupgrade(std::string_view in, const std::string& key, size_t* headlen, std::string* why) {
    const size_t head = headlength(in);
    if (head == 0) return Reply::MORE;
    if (in.substr(0, 12) == "HTTP/1.1 503") {
        *why = firstline(in);
        return Reply::BUSY;
    }
    if (in.substr(0, 12) != "HTTP/1.1 101") {
        *why = firstline(in);
        return Reply::REFUSED;
    }
    const size_t accept = fieldvalue(in.substr(0, head), "Sec-WebSocket-Accept");
    // The line ending is part of the comparison, so a longer value that merely begins with the
    // right one fails.
    const std::string want = acceptvalue(key) + "\r\n";
    if (accept == std::string_view::npos || in.substr(accept, want.size()) != want) {
        *why = "a wrong Sec-WebSocket-Accept value";
        return Reply::REFUSED;
    }
    *headlen = head;
    return Reply::OK;
}

// The code is sent high byte first: 0x03 0xF4 gives 3 * 256 + 244 = 1012. 0 means that the close
// frame carried no code.
uint16_t closecode(std::string_view payload) {
    if (payload.size() < 2) return 0;
    return uint16_t(uint8_t(payload[0]) << 8 | uint8_t(payload[1]));
}

std::string clientframe(uint8_t opcode, std::string_view payload, uint32_t maskkey) {
    // Room for the largest header: 2 bytes, 8 of extended length and the 4 of the mask key.
    uint8_t head[14];
    size_t hl = frameheader(opcode, payload.size(), head);
    // Sets the mask bit, which the protocol requires of a client. The XOR below uses the key bytes
    // just as they are sent, so byte order does not matter.
    head[1] |= 0x80;
    std::memcpy(head + hl, &maskkey, 4);
    const uint8_t* key = head + hl;
    hl += 4;
    std::string out(reinterpret_cast<const char*>(head), hl);
    for (size_t i = 0; i < payload.size(); i++) out += char(uint8_t(payload[i]) ^ key[i % 4]);
    return out;
}

// Returns the header's length, 0 while it is incomplete, or SIZE_MAX for a masked frame, which a
// server must not send. opcode is set only with a whole header; 0x81 gives 1, a text frame.
size_t serverframe(const uint8_t* data, size_t n, uint8_t* opcode, uint64_t* payload) {
    if (n >= 2 && (data[1] & 0x80)) return SIZE_MAX;
    const size_t head = framehead(data, n, payload);
    if (head) *opcode = data[0] & 0x0F;
    return head;
}

bool parseview(std::string_view text, View& view) {
    // The 14 is the shortest possible record: seven numbers of one digit, each with its separator.
    if (text.size() < size_t(VIEW_CELLS) + 14) return false;
    for (int i = 0; i < VIEW_CELLS; i++) {
        const uint8_t c = uint8_t(text[size_t(i)]);
        // Each cell is one character from 32 to 63, giving a value from 0 to 31: '!' (33) becomes
        // 1. A later failure leaves the cells already written in view.
        if (c < 32 || c > 63) return false;
        view.cells[i] = uint8_t(c - 32);
    }
    std::string_view rec = text.substr(VIEW_CELLS);
    int64_t f[7];
    for (int i = 0; i < 7; i++) {
        // Six numbers end in a comma and the seventh in a semicolon. Anything behind that is not
        // looked at.
        if (!parseint(rec, f[i]) || rec.empty() || rec[0] != (i == 6 ? ';' : ',')) return false;
        rec.remove_prefix(1);
    }
    // These ranges are checked while the numbers are still 64 bits wide, so the narrowing casts
    // below cannot change a value.
    if (f[0] < 3000 || f[0] > 3999 || f[1] < 3000 || f[1] > 3999 || f[4] < 0 || f[4] > 255 || f[5] < 0 ||
        f[5] > 255 || (f[6] != 0 && f[6] != 1) || f[2] < INT32_MIN || f[2] > INT32_MAX || f[3] < INT32_MIN ||
        f[3] > INT32_MAX)
        return false;
    view.own = Record{int32_t(f[0]), int32_t(f[1]), int32_t(f[2]), int32_t(f[3]), uint32_t(f[4]), uint32_t(f[5]),
                      int32_t(f[6])};
    return true;
}
