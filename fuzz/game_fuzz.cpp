// The game state driven step by step: joins and upgrades through the greeting, key commands and close frames
// through the frame loop, ticks with chosen clock readings, jumps into the exit cell, teardowns and drained
// output, over the real campaign or over a few small random mazes that a player can finish quickly. After
// every step the records must agree with each other, and every message a tick sends must be the one the
// rules give for the state before and after it. Any disagreement aborts.
#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cell.h"
#include "fuzz_common.h"
#include "tick.h"
#include "rules.h"

using namespace std::string_literals;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "game_fuzz: %s\n", what);
    std::abort();
}
void check(bool ok, const char* what) {
    if (!ok) fail(what);
}

constexpr size_t MAX_CONNS = 8;    // live connections at a time; enough for neighbours and order effects
constexpr size_t MAX_STEPS = 512;  // bounds one input's run time
constexpr int64_t MS = 1000000;

ServerState& game() {
    static ServerState* sest = [] {
        fuzz::quiet();
        auto* s = new ServerState;
        s->eb = event_base_new();
        mtwister.seed(1);
        mkcampaign(*s);
        return s;
    }();
    return *sest;
}

// Takes everything queued on bev, as a client that reads at once would.
std::string output(bufferevent* bev) {
    evbuffer* out = bufferevent_get_output(bev);
    std::string s(evbuffer_get_length(out), '\0');
    // A socket bufferevent keeps the start of its output frozen: only its own writes to the socket drain it.
    evbuffer_unfreeze(out, 1);
    check(evbuffer_remove(out, s.data(), s.size()) == int(s.size()), "output not taken");
    evbuffer_freeze(out, 1);
    return s;
}

// The server's frames: unmasked, single, and with the shortest length form, as its writer makes them.
std::vector<std::pair<uint8_t, std::string>> frames(const std::string& bytes) {
    std::vector<std::pair<uint8_t, std::string>> out;
    size_t at = 0;
    while (at < bytes.size()) {
        check(bytes.size() - at >= 2, "frame header cut short");
        const uint8_t b0 = uint8_t(bytes[at]), b1 = uint8_t(bytes[at + 1]);
        check((b1 & 0x80) == 0, "server frame masked");
        size_t n = b1, head = 2;
        if (b1 == 126) {
            check(bytes.size() - at >= 4, "16-bit length cut short");
            n = size_t(uint8_t(bytes[at + 2])) << 8 | uint8_t(bytes[at + 3]);
            head = 4;
            check(n > 125, "16-bit length form for a short payload");
        } else {
            check(b1 < 126, "64-bit length form");
        }
        check(bytes.size() - at - head >= n, "frame payload cut short");
        out.emplace_back(b0, bytes.substr(at + head, n));
        at += head + n;
    }
    return out;
}

// A number as the view message writes it: digits, a leading "-" for negatives, no plus, no leading zeros.
bool number(const std::string& s, int64_t* v) {
    size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
    if (i == s.size() || s.size() - i > 10) return false;
    if (s[i] == '0' && s.size() - i > 1) return false;
    if (i == 1 && s == "-0") return false;
    int64_t x = 0;
    for (size_t k = i; k < s.size(); k++) {
        if (s[k] < '0' || s[k] > '9') return false;
        x = x * 10 + (s[k] - '0');
    }
    *v = i ? -x : x;
    return true;
}

struct Record {
    int64_t f[7];
};

// Parses a view message by its layout alone: the 49 window characters by position, then records of seven
// fields ended by ";", each field in the range the rules give it.
void parseview(const std::string& msg, std::string* window, std::vector<Record>* records) {
    check(msg.size() >= 49 + 20, "view message too short");
    *window = msg.substr(0, 49);
    for (char c : *window) check(c >= 32 && c <= 63, "window character out of range");
    size_t at = 49;
    while (at < msg.size()) {
        Record r{};
        for (int k = 0; k < 7; k++) {
            const char sep = k == 6 ? ';' : ',';
            const size_t end = msg.find(sep, at);
            check(end != std::string::npos, "record field without its separator");
            const std::string field = msg.substr(at, end - at);
            check(field.find_first_of(",;") == std::string::npos, "record field runs into the next");
            check(number(field, &r.f[k]), "record field is not a plain decimal number");
            at = end + 1;
        }
        const bool own = records->empty();
        const int64_t lo = own ? 3000 : 3000 - REACH, hi = own ? 3999 : 3999 + REACH;
        check(r.f[0] >= lo && r.f[0] <= hi && r.f[1] >= lo && r.f[1] <= hi, "record coordinate out of range");
        check(r.f[4] >= 0 && r.f[4] <= 255 && r.f[5] >= 0 && r.f[5] <= 255, "record id byte out of range");
        check(r.f[6] >= 0 && r.f[6] <= (own ? 1 : 3), "record flags out of range");
        records->push_back(r);
    }
    check(!records->empty(), "view message without its own record");
}

std::string windowat(const Room& room, int64_t cx, int64_t cy) {
    std::string w;
    const int64_t n = room.rwidth;
    for (int64_t row = cy - 3; row <= cy + 3; row++)
        for (int64_t col = cx - 3; col <= cx + 3; col++)
            w += col >= 0 && row >= 0 && col < n && row < n ? char(room.rmaze[size_t(row * n + col)] + 32) : ' ';
    return w;
}

Vec exitcell(const Room& room) {
    for (uint32_t i = 0; i < room.rmaze.size(); i++)
        if (room.rmaze[i] & CELL_EXIT) return {int32_t(i % room.rwidth), int32_t(i / room.rwidth)};
    fail("room without an exit");
}

// What a tick reads of a player, kept from before it.
struct Seen {
    uint32_t prid;
    uint16_t xp;
    Vec pos, vel;
    bool looped, waiting, marking;
    uint64_t key;  // bound connection's key; 0 when not bound
};

Seen seen(const Player& p) { return {p.prid, p.xp, p.pos, p.vel, p.looped, p.waiting, p.marking, 0}; }

std::string rec(int64_t x, int64_t y, const Vec& vel, uint32_t pid, int flags) {
    return std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(vel.x) + "," + std::to_string(vel.y) +
           "," + std::to_string((pid >> 8) & 255) + "," + std::to_string(pid & 255) + "," + std::to_string(flags) +
           ";";
}

struct Run {
    ServerState& sest;
    FuzzedDataProvider& fdp;
    std::vector<bufferevent*> conns;  // the live connections, oldest first (the dead go before each step)
    std::vector<uint32_t> pids;       // the ids the joins handed out
    std::map<uint32_t, Vec> exits;    // exit cell by room id

    bool alive(bufferevent* bev) const { return fuzz::alive(sest, bev); }

    bufferevent* pick() {
        if (conns.empty()) return nullptr;
        return conns[fdp.ConsumeIntegralInRange<size_t>(0, conns.size() - 1)];
    }
    bufferevent* fresh() {
        if (conns.size() >= MAX_CONNS) return nullptr;
        bufferevent* bev = fuzz::connect(sest);
        conns.push_back(bev);
        return bev;
    }
    // One read; then what the server answered, taken as the client would (nothing if it tore bev down).
    std::string feed(bufferevent* bev, const std::string& bytes) {
        ::feed(sest, bev, bytes.data(), bytes.size());
        return alive(bev) ? output(bev) : std::string();
    }

    void join() {
        bufferevent* bev = fresh();
        if (!bev) return;
        const uint32_t requested = fdp.ConsumeIntegral<uint16_t>();
        const size_t before = sest.players.size();
        const std::string out = feed(bev, "GET /?canijoinpls=" + std::to_string(requested) + " HTTP/1.1\r\n\r\n");
        if (!alive(bev)) {
            check(sest.players.size() == before, "refused join made a player");  // the drawn id was taken
            return;
        }
        const size_t at = out.find("Hello, ");
        check(at != std::string::npos, "join without its reply");
        const uint32_t pid = uint32_t(std::stoul(out.substr(at + 7)));
        check((pid & 0xFFFF) == requested, "joined id lacks the requested low bits");
        check(sest.players.count(pid) == 1 && sest.players[pid].prid == 0, "joined player missing or placed");
        check(sest.connst[connkey(bev)].connf == Connf::DISCONNECTING, "join does not close after its reply");
        pids.push_back(pid);
    }

    void upgrade() {
        bufferevent* bev = fresh();
        if (!bev) return;
        uint32_t pid = fdp.ConsumeIntegral<uint32_t>();
        if (!pids.empty() && fdp.ConsumeBool()) pid = pids[fdp.ConsumeIntegralInRange<size_t>(0, pids.size() - 1)];
        auto found = sest.players.find(pid);
        const bool unbound = found != sest.players.end() && found->second.connst == nullptr;
        const std::string out = feed(bev, "GET /?pid=" + std::to_string(pid) +
                      " HTTP/1.1\r\nHost: m\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        if (!unbound) {
            check(!alive(bev), "upgrade for a missing or connected player kept");
            return;
        }
        check(alive(bev), "upgrade of a free player refused");
        check(out.rfind("HTTP/1.1 101 ", 0) == 0 && out.size() > 2 && out.substr(out.size() - 2) == "\x89\x00"s,
              "upgrade answer is not the 101 reply and a ping");
        const Player& p = sest.players[pid];
        check(p.connst == &sest.connst[connkey(bev)] && p.waiting && p.pos == Vec{0, 0} && !p.looped,
              "upgraded player not bound, waiting and unplaced");
    }

    static std::string clientframe(uint8_t first, const std::string& payload, uint32_t maskkey) {
        std::string f(1, char(first));
        f += char(0x80 | payload.size());
        uint8_t mask[4];
        std::memcpy(mask, &maskkey, 4);
        f.append(reinterpret_cast<const char*>(mask), 4);
        for (size_t i = 0; i < payload.size(); i++) f += char(uint8_t(payload[i]) ^ mask[i % 4]);
        return f;
    }

    void commands() {
        bufferevent* bev = pick();
        if (!bev) return;
        static const char LETTERS[] = "udlrUDLRsm";
        std::string read;
        const int n = fdp.ConsumeIntegralInRange<int>(1, 4);
        for (int i = 0; i < n; i++) {
            const uint8_t k = fdp.ConsumeIntegralInRange<uint8_t>(0, 10);
            const char c = k < 10 ? LETTERS[k] : char(fdp.ConsumeIntegral<uint8_t>());
            read += clientframe(0x81, std::string(1, c), fdp.ConsumeIntegral<uint32_t>());
        }
        const ConnState before = sest.connst[connkey(bev)];
        const std::string out = feed(bev, read);
        if (!(before.connf & Connf::WSACCEPTED)) return;  // a wrong greeting, or bytes dropped while closing
        if (!before.partial.empty()) return;  // raw bytes left a frame's head, which swallows these
        check(out.empty(), "a command was answered");
        check(alive(bev) && sest.connst[connkey(bev)].cpid == before.cpid, "a command changed the connection");
    }

    void closeframe() {
        bufferevent* bev = pick();
        if (!bev) return;
        ConnState& conn = sest.connst[connkey(bev)];
        const bool ws = (conn.connf & Connf::WSACCEPTED) && conn.partial.empty();
        const uint32_t pid = conn.cpid;
        std::string code;
        if (fdp.ConsumeBool()) code = {char(0x03), char(fdp.ConsumeIntegral<uint8_t>())};
        const std::string out = feed(bev, clientframe(0x88, code, fdp.ConsumeIntegral<uint32_t>()));
        if (!ws) return;  // a greeting that failed, bytes dropped while closing, or a cut frame's tail
        check(out == "\x88"s + char(code.size()) + code, "close frame not echoed");
        check(alive(bev) && conn.connf == Connf::DISCONNECTING && conn.cpid == 0, "close frame did not close");
        if (pid != 0) check(sest.players[pid].connst == nullptr && sest.players[pid].prid == 0, "closed player kept");
    }

    void raw() {
        bufferevent* bev = pick();
        if (!bev) return;
        const bool ws = sest.connst[connkey(bev)].connf & Connf::WSACCEPTED;
        const std::string out = feed(bev, fdp.ConsumeRandomLengthString(32));
        if (ws) {
            for (auto& [b0, payload] : frames(out)) check(b0 == 0x88 && payload.size() <= 2, "odd answer to frames");
        }
    }

    // A spawned player jumps to a point of its maze, often into the exit cell: the real campaign's mazes are
    // too large for the fuzzer to walk to their exits. Only after its spawn, which gives it its start point
    // in this room.
    void jump() {
        bufferevent* bev = pick();
        if (!bev) return;
        const ConnState& conn = sest.connst[connkey(bev)];
        if (conn.cpid == 0) return;
        Player& p = sest.players[conn.cpid];
        if (p.waiting || p.pos == Vec{0, 0}) return;
        const Room& room = sest.rooms.at(p.prid);
        const int32_t w = int32_t(room.rwidth * 1000);
        if (fdp.ConsumeBool()) {
            const Vec e = exits.at(room.rid);
            p.pos = {e.x * 1000 + fdp.ConsumeIntegralInRange<int32_t>(0, 999),
                     e.y * 1000 + fdp.ConsumeIntegralInRange<int32_t>(0, 999)};
        } else {
            p.pos = {fdp.ConsumeIntegralInRange<int32_t>(0, w - 1), fdp.ConsumeIntegralInRange<int32_t>(0, w - 1)};
        }
    }

    void teardown() {
        bufferevent* bev = pick();
        if (!bev) return;
        static const short EVENTS[] = {BEV_EVENT_EOF | BEV_EVENT_READING, BEV_EVENT_ERROR | BEV_EVENT_READING,
                                       BEV_EVENT_EOF | BEV_EVENT_ERROR | BEV_EVENT_WRITING};
        const uint32_t pid = sest.connst[connkey(bev)].cpid;
        onsocketevent(bev, EVENTS[fdp.ConsumeIntegralInRange<size_t>(0, 2)], &sest);
        check(!alive(bev), "teardown left the connection");
        if (pid != 0) check(sest.players[pid].connst == nullptr && sest.players[pid].prid == 0, "torn-down player kept");
    }

    // The output has reached the client (every step takes it), so libevent would call the write callback.
    void drained() {
        bufferevent* bev = pick();
        if (!bev) return;
        const uint32_t connf = sest.connst[connkey(bev)].connf;
        onsocketwrite(bev, &sest);
        check(alive(bev) == !(connf & Connf::DISCONNECTING), "drained output closed the wrong connection");
    }

    TimePoint clockreading() {
        // Readings the system clock can give: from 1970 to the end of 64-bit nanoseconds. Steps of 0, the
        // nominal tick, late and early timers, a clock set back, and leaps of centuries.
        const int64_t prev = sest.dispatch_start.time_since_epoch().count();
        const int64_t maxv = std::numeric_limits<int64_t>::max();
        int64_t step = 0;
        switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: step = 0; break;
        case 1: step = 100 * MS; break;
        case 2: step = 100 * MS + fdp.ConsumeIntegralInRange<int64_t>(-2 * MS, 2 * MS); break;
        case 3: step = fdp.ConsumeIntegral<uint16_t>() * MS; break;
        case 4: step = -int64_t(fdp.ConsumeIntegral<uint16_t>()) * MS; break;
        case 5: step = fdp.ConsumeIntegral<int32_t>(); break;
        case 6: return TimePoint(std::chrono::nanoseconds(fdp.ConsumeIntegralInRange<int64_t>(0, maxv)));
        default: return TimePoint(std::chrono::nanoseconds(fdp.ConsumeBool() ? 0 : maxv));
        }
        const int64_t t = step >= 0 ? (prev > maxv - step ? maxv : prev + step) : (prev + step < 0 ? 0 : prev + step);
        return TimePoint(std::chrono::nanoseconds(t));
    }

    void tick() {
        std::map<uint32_t, Seen> pre;
        for (auto& [pid, p] : sest.players) {
            Seen s = seen(p);
            s.key = p.connst ? keyof(p.connst) : 0;
            pre[pid] = s;
        }
        std::map<uint64_t, uint32_t> bound;  // connection key -> pid, before the tick
        for (auto& [key, conn] : sest.connst) bound[key] = conn.cpid;

        runtick(sest, clockreading());

        for (auto& [key, pid] : bound) {
            bufferevent* bev = reinterpret_cast<bufferevent*>(key);
            check(sest.connst.count(key) == 1, "a tick tore a connection down");
            const auto got = frames(output(bev));
            if (pid == 0 || pre[pid].waiting) {
                check(got.empty(), "a message to a connection the tick skips");
                continue;
            }
            check(got.size() == 1 && got[0].first == 0x81, "not exactly one text frame for a started player");
            const ConnState& conn = sest.connst[key];
            const Player& p = sest.players[pid];
            if (conn.cpid == 0 || p.xp != pre[pid].xp) {
                check(got[0].second == "w", "level change without its w");
                if (conn.cpid == 0) {
                    check(conn.connf == Connf::DISCONNECTING && p.xp == 0 && p.prid == 0 && p.connst == nullptr,
                          "campaign end did not release the player and close after the w");
                } else {
                    check(p.xp == pre[pid].xp + 1 && p.waiting && p.pos == Vec{0, 0} && !p.looped,
                          "level change did not place the player waiting in the next room");
                }
                continue;
            }
            checkview(got[0].second, p, key, pre);
        }
        // A player let go before the tick's end keeps its mark (it shows once more after a reconnect).
        for (auto& [pid, p] : sest.players) check(!p.marking || !p.connst, "a mark outlived its tick");
    }

    uint64_t keyof(const ConnState* c) const {
        for (auto& [key, conn] : sest.connst)
            if (&conn == c) return key;
        fail("player bound to a connection that is not in connst");
    }

    // The message a player receives, by the rules, from the state before the tick and after it: those whose
    // turn came before the receiver's in the walk (lower connection key) are seen where the tick left them,
    // the others where they were; marks are the ones set before the tick.
    void checkview(const std::string& msg, const Player& p, uint64_t key, std::map<uint32_t, Seen>& pre) {
        std::string window;
        std::vector<Record> records;
        parseview(msg, &window, &records);

        const Room& room = sest.rooms.at(p.prid);
        const bool lap = !pre[p.pid].looped && p.looped;  // window stays on the exit cell
        const Vec centre = lap ? exits.at(room.rid) : Vec{p.pos.x / 1000, p.pos.y / 1000};
        std::string expect = windowat(room, centre.x, centre.y);
        expect += rec(p.pos.x % 1000 + 3000, p.pos.y % 1000 + 3000, p.vel, p.pid, p.looped);
        // By ascending pid, as a view lists the others: pre is ordered, the players' map is hashed.
        for (const auto& [qpid, before] : pre) {
            if (qpid == p.pid) continue;
            const Player& q = sest.players.at(qpid);
            Seen s = before;
            if (before.key != 0 && before.key < key) s = seen(q);
            s.marking = before.marking;
            if (s.prid != p.prid) continue;
            const int64_t dx = int64_t(s.pos.x) - p.pos.x, dy = int64_t(s.pos.y) - p.pos.y;
            if (dx < -REACH || dx > REACH || dy < -REACH || dy > REACH) continue;
            expect += rec(dx + 3000 + p.pos.x % 1000, dy + 3000 + p.pos.y % 1000, s.vel, qpid,
                          int(s.looped) + 2 * int(s.marking));
        }
        if (msg != expect) {
            std::fprintf(stderr, "got    %s\nexpect %s\n", msg.c_str(), expect.c_str());
            fail("view message differs from the rules");
        }
    }

    // The records agree with each other both ways.
    void invariants() {
        check(sest.rooms.count(0) == 0 && sest.players.count(0) == 0, "a lookup created record 0");
        for (auto& [rid, room] : sest.rooms) {
            check(room.rid == rid, "room under another key");
            for (auto& [pid, q] : room.players) {
                auto it = sest.players.find(pid);
                check(it != sest.players.end() && q == &it->second, "room member is not the player's record");
                check(q->prid == rid, "room member names another room");
            }
        }
        std::set<const ConnState*> records;
        for (auto& [key, conn] : sest.connst) {
            records.insert(&conn);
            check(conn.connf == Connf::RESET || conn.connf == Connf::DISCONNECTING ||
                      conn.connf == (Connf::WSREQUESTED | Connf::WSACCEPTED),
                  "connection flag word outside its states");
            if (conn.cpid == 0) continue;
            check(conn.connf & Connf::WSACCEPTED, "player bound to a connection that is not WebSocket");
            auto it = sest.players.find(conn.cpid);
            check(it != sest.players.end() && it->second.connst == &conn, "bound player does not point back");
        }
        for (auto& [pid, p] : sest.players) {
            check(p.pid == pid, "player under another key");
            if (p.connst) {
                check(records.count(p.connst) == 1 && p.connst->cpid == pid, "player's connection does not point back");
                check(p.prid != 0, "bound player in no room");
            }
            if (p.prid == 0) continue;
            check(p.connst != nullptr, "unbound player left in a room");
            auto room = sest.rooms.find(p.prid);
            check(room != sest.rooms.end(), "player in a room that does not exist");
            auto member = room->second.players.find(pid);
            check(member != room->second.players.end() && member->second == &p, "player missing from its room");
            check(p.xp < sest.campaign.size() && sest.campaign[p.xp] == &room->second, "room is not the level's");
            const int64_t w = int64_t(room->second.rwidth) * 1000;
            check(p.pos == Vec{0, 0} || (p.pos.x >= 0 && p.pos.y >= 0 && p.pos.x < w && p.pos.y < w),
                  "position outside the maze");
            // The start point is this room's once the player has been spawned in it.
            check(p.pos == Vec{0, 0} || (p.initpos.x > 0 && p.initpos.y > 0 && p.initpos.x < w && p.initpos.y < w),
                  "start point outside the maze");
        }
    }

    void step() {
        conns.erase(std::remove_if(conns.begin(), conns.end(), [this](bufferevent* b) { return !alive(b); }),
                    conns.end());
        switch (fdp.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: join(); break;
        case 1: upgrade(); break;
        case 2:
        case 3: commands(); break;
        case 4:
        case 5: tick(); break;
        case 6: jump(); break;
        case 7: fdp.ConsumeBool() ? closeframe() : raw(); break;
        case 8: teardown(); break;
        default: drained(); break;
        }
        invariants();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerState& sest = game();
    FuzzedDataProvider fdp(data, size);
    mtwister.seed(fdp.ConsumeIntegral<uint32_t>());

    const std::vector<Room*> campaign = sest.campaign;
    std::vector<uint32_t> extra;
    if (fdp.ConsumeBool()) {
        // One to three small mazes, down to a single cell that is all exit.
        sest.campaign.clear();
        const int n = fdp.ConsumeIntegralInRange<int>(1, 3);
        for (int i = 0; i < n; i++) {
            const uint32_t width = fdp.ConsumeIntegralInRange<uint32_t>(1, 6);
            Room* room = nullptr;
            while (room == nullptr) room = mkroom(sest, width);
            sest.campaign.push_back(room);
            extra.push_back(room->rid);
        }
    }
    const TimePoint start(std::chrono::seconds(1700000000));
    sest.dispatch_start = sest.dispatch_end = start;

    Run run{sest, fdp, {}, {}, {}};
    for (Room* room : sest.campaign) run.exits[room->rid] = exitcell(*room);
    for (size_t i = 0; i < MAX_STEPS && fdp.remaining_bytes() > 0; i++) run.step();

    // Back to the state before the input: no connection, no player, the real campaign.
    while (!sest.connst.empty()) disconnect(reinterpret_cast<bufferevent*>(sest.connst.begin()->first), sest);
    event_base_loop(sest.eb, EVLOOP_NONBLOCK);  // runs the deferred frees of the buffered sockets
    sest.players.clear();
    for (Room* room : campaign) room->players.clear();
    for (uint32_t rid : extra) sest.rooms.erase(rid);
    sest.campaign = campaign;
    sest.nvisitors = 0;
    return 0;
}
