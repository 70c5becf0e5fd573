// The operators' metrics: the exposition text of a known state byte for byte, the counters moved by the game's
// own paths, the request judge (whole and byte by byte) and the listener over loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "metrics.h"
#include "metricsport.h"
#include "startup.h"
#include "tick.h"
#include "version.h"

namespace {

// Returns ten of the counters in one fixed order, which the want rows of CountersMovedByTheGame
// follow by position. Comparing the whole list at once makes a path fail when it moves a second
// counter as well. A counter added in the middle shifts the meaning of the columns after it, so
// the rows have to change together with this list.
std::vector<uint64_t> plain(const Counters& c) {
    return {c.joins,           c.joinsfailed,         c.viewmessages, c.viewbytes,
            c.slowconsumerdrops, c.oversizedframedrops, c.closeframes,  c.acceptpauses,
            c.softlimitdrops,  c.budgetdrops};
}

// A client frame: FIN, opcode, masked with a fixed key, 7-bit length.
std::string clientframe(uint8_t opcode, const std::string& payload) {
    // Payload byte i is sent XORed with key[i % 4], as clients must mask their frames. The close
    // payload 03 e8 thus travels as 12 ca: 03 ^ 11 and e8 ^ 22.
    const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
    std::string f;
    f += char(0x80 | opcode);
    // The length shares its byte with the mask bit, so a payload may have at most 125 bytes here;
    // 126 and 127 in these seven bits announce a longer length field instead.
    f += char(0x80 | payload.size());
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); i++) f += char(uint8_t(payload[i]) ^ key[i % 4]);
    return f;
}

// Histogram buckets are cumulative and their bounds inclusive. The five ticks observed below are
// 50000, 100000, 100001, 30000000 and 2000000000 ns: the first two fall under le="0.0001", the
// third first shows under 0.00025, the fourth under 0.05, and the last under +Inf alone. The sum
// is 2030250001 ns, printed without rounding. The raw string stops before the last line because
// version and commit come from the build's macros.
const std::string EXPECTED = R"(# HELP maze_players_online Players bound to a connection.
# TYPE maze_players_online gauge
maze_players_online 3
# HELP maze_players_online_by_level Players bound to a connection, by the level they play.
# TYPE maze_players_online_by_level gauge
maze_players_online_by_level{level="1"} 2
maze_players_online_by_level{level="2"} 0
maze_players_online_by_level{level="3"} 1
# HELP maze_visitors_total WebSocket upgrades that bound a player.
# TYPE maze_visitors_total counter
maze_visitors_total 9
# HELP maze_joins_total Join requests, failed ones included.
# TYPE maze_joins_total counter
maze_joins_total 5
# HELP maze_joins_failed_total Join requests whose player id never went out: the id drawn was taken, or the connection ended before the reply was written.
# TYPE maze_joins_failed_total counter
maze_joins_failed_total 1
# HELP maze_connections_open Connections open on the game port: players, joins and others.
# TYPE maze_connections_open gauge
maze_connections_open 5
# HELP maze_tick_duration_seconds Time from a tick's start to its end.
# TYPE maze_tick_duration_seconds histogram
maze_tick_duration_seconds_bucket{le="0.0001"} 2
maze_tick_duration_seconds_bucket{le="0.00025"} 3
maze_tick_duration_seconds_bucket{le="0.0005"} 3
maze_tick_duration_seconds_bucket{le="0.001"} 3
maze_tick_duration_seconds_bucket{le="0.0025"} 3
maze_tick_duration_seconds_bucket{le="0.005"} 3
maze_tick_duration_seconds_bucket{le="0.01"} 3
maze_tick_duration_seconds_bucket{le="0.025"} 3
maze_tick_duration_seconds_bucket{le="0.05"} 4
maze_tick_duration_seconds_bucket{le="0.1"} 4
maze_tick_duration_seconds_bucket{le="0.25"} 4
maze_tick_duration_seconds_bucket{le="1"} 4
maze_tick_duration_seconds_bucket{le="+Inf"} 5
maze_tick_duration_seconds_sum 2.030250001
maze_tick_duration_seconds_count 5
# HELP maze_tick_lateness_seconds Time since the previous tick's start beyond the tick interval.
# TYPE maze_tick_lateness_seconds histogram
maze_tick_lateness_seconds_bucket{le="0.0001"} 1
maze_tick_lateness_seconds_bucket{le="0.00025"} 1
maze_tick_lateness_seconds_bucket{le="0.0005"} 1
maze_tick_lateness_seconds_bucket{le="0.001"} 1
maze_tick_lateness_seconds_bucket{le="0.0025"} 2
maze_tick_lateness_seconds_bucket{le="0.005"} 2
maze_tick_lateness_seconds_bucket{le="0.01"} 2
maze_tick_lateness_seconds_bucket{le="0.025"} 2
maze_tick_lateness_seconds_bucket{le="0.05"} 2
maze_tick_lateness_seconds_bucket{le="0.1"} 2
maze_tick_lateness_seconds_bucket{le="0.25"} 2
maze_tick_lateness_seconds_bucket{le="1"} 2
maze_tick_lateness_seconds_bucket{le="+Inf"} 2
maze_tick_lateness_seconds_sum 0.0015
maze_tick_lateness_seconds_count 2
# HELP maze_view_messages_total View messages queued.
# TYPE maze_view_messages_total counter
maze_view_messages_total 1234
# HELP maze_view_bytes_total Bytes of view messages queued, frame headers included.
# TYPE maze_view_bytes_total counter
maze_view_bytes_total 98765
# HELP maze_slow_consumer_drops_total Connections closed because their unread output passed the cap.
# TYPE maze_slow_consumer_drops_total counter
maze_slow_consumer_drops_total 2
# HELP maze_soft_limit_drops_total Connections closed because their unread output stayed over the soft cap for a second.
# TYPE maze_soft_limit_drops_total counter
maze_soft_limit_drops_total 7
# HELP maze_output_budget_drops_total Connections closed, the furthest behind first, while all unread output together was over budget.
# TYPE maze_output_budget_drops_total counter
maze_output_budget_drops_total 8
# HELP maze_output_waiting_bytes Unread output all connections left waiting at the last tick.
# TYPE maze_output_waiting_bytes gauge
maze_output_waiting_bytes 65536
# HELP maze_oversized_frame_drops_total Connections closed because a frame announced a payload above the cap.
# TYPE maze_oversized_frame_drops_total counter
maze_oversized_frame_drops_total 3
# HELP maze_close_frames_total WebSocket close frames received.
# TYPE maze_close_frames_total counter
maze_close_frames_total 4
# HELP maze_accept_pauses_total Times the game port stopped accepting for a while, out of descriptors or memory.
# TYPE maze_accept_pauses_total counter
maze_accept_pauses_total 6
# HELP maze_keepalive_pings_total Pings sent to WebSockets that had carried no frame for a while.
# TYPE maze_keepalive_pings_total counter
maze_keepalive_pings_total 10
# HELP maze_log_lines_dropped_total Log lines dropped whole because the log's reader did not keep up and the buffer was full.
# TYPE maze_log_lines_dropped_total counter
maze_log_lines_dropped_total 11
# HELP maze_build_info Always 1: the version and the commit of this binary in its labels.
# TYPE maze_build_info gauge
)" + std::string("maze_build_info{version=\"") + MAZE_VERSION + "\",commit=\"" + MAZE_COMMIT + "\"} 1\n";

// Kept apart from EXPECTED so that one known state can be checked both with process figures and
// without them. The numbers derive from the nanoseconds set in the test: 1230000000 becomes 1.23,
// and 1700000000250000000 becomes 1700000000.25.
const std::string EXPECTED_PROCESS = R"(# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 1.23
# HELP process_max_fds Maximum number of open file descriptors.
# TYPE process_max_fds gauge
process_max_fds 1024
# HELP process_virtual_memory_bytes Virtual memory size in bytes.
# TYPE process_virtual_memory_bytes gauge
process_virtual_memory_bytes 12345678
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 4096000
# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.
# TYPE process_start_time_seconds gauge
process_start_time_seconds 1700000000.25
)";

}  // namespace

// Compares the complete text, so a change to a help line, to the order of the metrics or to a
// number's format fails here and needs the same change in the expected strings.
TEST(Metrics, ExpositionOfAKnownState) {
    Counters c;
    // The counters set here differ from one another, so two of them swapped in the output cannot
    // go unnoticed.
    c.joins = 5;
    c.joinsfailed = 1;
    c.viewmessages = 1234;
    c.viewbytes = 98765;
    c.slowconsumerdrops = 2;
    c.softlimitdrops = 7;
    c.budgetdrops = 8;
    c.outputwaiting = 65536;
    c.oversizedframedrops = 3;
    c.closeframes = 4;
    c.acceptpauses = 6;
    c.keepalivepings = 10;
    // On a bound, just above one, within a middle bucket and past the last bound.
    for (int64_t ns : {50000, 100000, 100001, 30000000, 2000000000}) c.tickduration.observe(ns);
    // The negative value is taken as zero: it lands in the lowest bucket and leaves the sum alone,
    // which is why the expected sum is 0.0015, the second observation by itself.
    c.ticklateness.observe(-5);  // an early tick counts as on time
    // 1.5 ms lies above the 0.001 bound, so the second observation first shows under le="0.0025".
    c.ticklateness.observe(1500000);
    // In order: players online, players per level, open connections, visitors. The per-level list
    // starts at index 0 but the labels start at 1, so {2, 0, 1} prints as level "1" with 2 and
    // level "3" with 1.
    GameGauges g{3, {2, 0, 1}, 5, 9};
    g.logdropped = 11;
    ProcessStats ps;
    // This flag decides whether the process block is printed at all; the default ProcessStats
    // further down leaves it false and gets the game's metrics alone.
    ps.ok = true;
    ps.cpuns = 1230000000;
    ps.startns = 1700000000250000000;
    ps.residentbytes = 4096000;
    ps.virtualbytes = 12345678;
    ps.maxfds = 1024;
    EXPECT_EQ(exposition(c, g, ps), EXPECTED + EXPECTED_PROCESS);

    // Without /proc the process lines are left out.
    EXPECT_EQ(exposition(c, g, ProcessStats{}), EXPECTED);
}

// --world adds its block after the game's counters; without it (above) none of its lines.
TEST(Metrics, ExpositionOfAWorldProcess) {
    // The counters of the world are filled in here, and the same object is later printed with the
    // world flag off. That shows that the flag, not a counter above zero, brings the block out.
    Counters c;
    c.worldlinklosses = 1;
    c.worldpublishedbytes = 4500;
    c.worldreceived = 30;
    c.worldreceivedbytes = 9000;
    c.worlddropped = 2;
    c.worldcommanderrors = 3;
    GameGauges g{3, {2, 0, 1}, 5, 9};
    // Switches the block on. The gauges set after it appear in the text only because of it.
    g.world = true;
    g.linkup = true;
    g.peers = 2;
    g.remoteplayers = 40;
    const std::string text = exposition(c, g, ProcessStats{});
    const std::string block = R"(# HELP maze_world_link_up 1 while the link to the world's Redis is up, else 0.
# TYPE maze_world_link_up gauge
maze_world_link_up 1
# HELP maze_world_link_losses_total Times the link to the world's Redis was lost.
# TYPE maze_world_link_losses_total counter
maze_world_link_losses_total 1
# HELP maze_world_processes Other processes of the world heard from in the last ticks.
# TYPE maze_world_processes gauge
maze_world_processes 2
# HELP maze_world_remote_players Players of other processes in the levels where this process has players.
# TYPE maze_world_remote_players gauge
maze_world_remote_players 40
# HELP maze_world_published_bytes_total Bytes of presence messages published.
# TYPE maze_world_published_bytes_total counter
maze_world_published_bytes_total 4500
# HELP maze_world_messages_received_total Messages received from the world's Redis.
# TYPE maze_world_messages_received_total counter
maze_world_messages_received_total 30
# HELP maze_world_received_bytes_total Bytes of messages received from the world's Redis.
# TYPE maze_world_received_bytes_total counter
maze_world_received_bytes_total 9000
# HELP maze_world_messages_dropped_total Messages from the world's Redis refused: malformed, of another campaign or on the wrong channel.
# TYPE maze_world_messages_dropped_total counter
maze_world_messages_dropped_total 2
# HELP maze_world_command_errors_total Commands the world's Redis answered with an error; each fails alone, the link stays.
# TYPE maze_world_command_errors_total counter
maze_world_command_errors_total 3
)";
    // Has to stop the test when it fails: with a text shorter than the block the subtraction below
    // would wrap round to a huge offset, and substr would throw.
    ASSERT_GE(text.size(), block.size());
    EXPECT_EQ(text.substr(text.size() - block.size()), block);
    // What stands before the block must equal the exposition of the same counters and gauges
    // without a world, so the block may add lines at the end but change none of the earlier ones.
    EXPECT_EQ(text.substr(0, text.size() - block.size()), exposition(c, GameGauges{3, {2, 0, 1}, 5, 9}, ProcessStats{}));
}

// Nanoseconds become a decimal number of seconds with trailing zeros dropped, and with no point
// when nothing is left after it. The last row is the largest uint64_t, whose twenty digits a
// double could not carry exactly.
TEST(Metrics, Seconds) {
    const struct {
        uint64_t ns;
        const char* text;
    } cases[] = {{0, "0"},
                 {1, "0.000000001"},
                 {100000, "0.0001"},
                 {1500000, "0.0015"},
                 {1000000000, "1"},
                 {2030250001, "2.030250001"},
                 {1700000000250000000, "1700000000.25"},
                 {18446744073709551615u, "18446744073.709551615"}};
    for (const auto& c : cases) EXPECT_EQ(seconds(c.ns), c.text) << c.ns;
}

// Fields can be counted safely only after the last closing parenthesis, since the command name may
// contain spaces and parentheses itself.
TEST(Metrics, ProcStat) {
    // The command name holds spaces and a closing parenthesis of its own.
    const std::string stat = "4242 (maze (x) server) S 1 4242 4242 0 -1 4194304 101 0 0 0 150 73 0 0 20 0 1 0 "
                             "123456 2998272 409 18446744073709551615 1 2 3\n";
    ProcessStats ps;
    // The arguments after the line are the boot time in seconds, the clock ticks per second and
    // the page size in bytes.
    ASSERT_TRUE(parseprocstat(stat, 1797244551, 100, 4096, &ps));
    EXPECT_TRUE(ps.ok);
    // User and system time together: 150 + 73 = 223 ticks, at 100 a second 2.23 s.
    EXPECT_EQ(ps.cpuns, 2230000000u);
    // The start is given in ticks since boot: 123456 ticks are 1234.56 s, and added to the boot
    // time 1797244551 they make 1797245785.56 s.
    EXPECT_EQ(ps.startns, 1797245785560000000u);
    EXPECT_EQ(ps.virtualbytes, 2998272u);
    // Resident memory is counted in pages, unlike the virtual size before it, which is in bytes
    // already.
    EXPECT_EQ(ps.residentbytes, 409u * 4096);

    uint64_t btime = 0;
    EXPECT_TRUE(parsebtime("cpu  1 2 3\nintr 5\nbtime 1797244551\nprocesses 9\n", &btime));
    EXPECT_EQ(btime, 1797244551u);
    // A key that merely begins with btime must not be taken for it.
    EXPECT_FALSE(parsebtime("cpu  1 2 3\nbtimes 5\n", &btime));

    // In turn: nothing at all, a name without parentheses, a line that ends too early, and a word
    // where a number belongs. In each case ok has to stay false, since the exposition goes by it.
    for (const char* bad : {"", "4242 maze S 1", "4242 (maze) S 1 2 3", "4242 (maze) S 1 x 4242 0 -1 4194304 "
                                  "101 0 0 0 150 73 0 0 20 0 1 0 123456 2998272 409"}) {
        ProcessStats none;
        EXPECT_FALSE(parseprocstat(bad, 1, 100, 4096, &none)) << bad;
        EXPECT_FALSE(none.ok) << bad;
    }

    // This process, read for real: it has run, it holds descriptors and memory.
    const ProcessStats self = readprocess();
    // An assertion, because the figures checked below mean nothing when the reading failed.
    ASSERT_TRUE(self.ok);
    EXPECT_GT(self.residentbytes, 0u);
    EXPECT_GT(self.maxfds, 0u);
    // A start later than 1600000000 s since the epoch shows that the boot time was added; ticks
    // since boot alone would give a far smaller number.
    EXPECT_GT(self.startns, 1600000000ull * 1000000000);
}

TEST(Metrics, JudgeRequest) {
    using R = MetricsRequest;
    // As long as the cap by itself, so whatever stands in front of it pushes the request past the
    // cap.
    const std::string big(METRICS_REQUEST_CAP, 'a');
    const struct {
        std::string bytes;
        R whole;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:9100\r\nAccept: text/plain\r\n\r\n", R::Metrics},
        {"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", R::Metrics},
        {"GET /metrics HTTP/1.1\n\n", R::Metrics},
        {"GET /metricsx HTTP/1.1\r\n\r\n", R::NotFound},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", R::NotFound},
        {"GET / HTTP/1.1\r\n\r\n", R::NotFound},
        {"POST /metrics HTTP/1.1\r\n\r\n", R::NotFound},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", R::NotFound},
        {"get /metrics HTTP/1.1\r\n\r\n", R::NotFound},
        {"GET /metrics\r\n\r\n", R::NotFound},
        {"GET /metrics XTTP/1.1\r\n\r\n", R::NotFound},
        {std::string("GET /metrics\0 HTTP/1.1\r\n\r\n", 26), R::NotFound},
        {"GET /metrics HTTP/1.1\r\n", R::NeedMore},
        {"GET /metrics HTTP/1.1\r\nX: " + big + "\r\n\r\n", R::TooLarge},  // slowloris ends at the cap
        {"GET /metrics HTTP/1.1\r\n\r\n" + big, R::Metrics},  // the blank line came within the cap
        {"GET /healthz HTTP/1.1\r\nUser-Agent: kube-probe/1.29\r\n\r\n", R::Healthz},
        {"GET /readyz?verbose HTTP/1.1\r\n\r\n", R::Readyz},
        {"GET /livez HTTP/1.1\r\n\r\n", R::NotFound},
        {"POST /readyz HTTP/1.1\r\n\r\n", R::NotFound},
    };
    for (const auto& c : cases) {
        // Cut to 40 bytes, or a failure in one of the oversized rows would print the whole filler.
        SCOPED_TRACE(c.bytes.substr(0, 40));
        // First the whole request in one call, as when it arrives in a single read; the loop below
        // then feeds growing prefixes of the same bytes and has to reach the same verdict.
        EXPECT_EQ(judgerequest(c.bytes.data(), c.bytes.size()), c.whole);
        // Byte by byte: nothing is decided before the blank line (or the cap) has arrived.
        R last = R::NeedMore;
        size_t decided = 0;
        // Stops at the first verdict other than NeedMore and keeps the length at which it came.
        // For the request followed by filler that is 25 bytes, the end of its blank line, so the
        // filler is not looked at. The row without a blank line runs to its end and stays at
        // NeedMore.
        for (size_t n = 1; n <= c.bytes.size() && last == R::NeedMore; n++) {
            last = judgerequest(c.bytes.data(), n);
            decided = n;
        }
        EXPECT_EQ(last, c.whole);
        // These two verdicts are left out because neither comes from a blank line: one is still
        // waiting for it, the other was reached at the cap.
        if (c.whole != R::NeedMore && c.whole != R::TooLarge) {
            const std::string_view head(c.bytes.data(), decided);
            EXPECT_TRUE(head.ends_with("\n\n") || head.ends_with("\r\n\r\n")) << decided;
        }
    }
}

// What /readyz answers in each state the process can be in, and the replies' bytes.
TEST(Metrics, Readiness) {
    // The reason is empty when the process is ready. When several states hold at once, the rows
    // fix which one is named: draining comes before a closed game port, and a link that is down
    // comes before a foreign campaign.
    const struct {
        bool listening, draining, world, linkup, foreign;
        std::string why;
    } cases[] = {
        {true, false, false, false, false, ""},
        {false, false, false, false, false, "the game port is not listening"},
        {false, true, true, true, false, "stopping: the players are being handed to the other processes"},
        {true, false, true, true, false, ""},
        {true, false, true, false, false, "the link to the world's Redis is down"},
        {true, false, true, false, true, "the link to the world's Redis is down"},
        {true, false, true, true, true, "the world's Redis holds another campaign than this process's"},
    };
    for (const auto& c : cases) {
        GameGauges g;
        g.listening = c.listening;
        g.draining = c.draining;
        g.world = c.world;
        g.linkup = c.linkup;
        g.foreigncampaign = c.foreign;
        EXPECT_EQ(unready(g), c.why);
    }
    // Content-Length includes the newline that ends the body: 3 for "ok", 6 for "ready".
    EXPECT_EQ(healthreply(MetricsRequest::Healthz, ""),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\nok\n");
    EXPECT_EQ(healthreply(MetricsRequest::Readyz, ""),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n"
              "Connection: close\r\n\r\nready\n");
    // A reason that is not empty turns the reply into a 503 and becomes its body: 30 characters
    // and the newline make 31.
    EXPECT_EQ(healthreply(MetricsRequest::Readyz, "the game port is not listening"),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 31\r\n"
              "Connection: close\r\n\r\nthe game port is not listening\n");
}

// Sets up a state by hand and checks that the gauges are derived from it, and that reading them
// leaves it as it was.
TEST(Metrics, GaugesReadOffTheState) {
    Harness h;
    h.play(11, *h.sest.campaign[0], {1500, 1500});
    h.play(12, *h.sest.campaign[0], {2500, 1500});
    h.play(13, *h.sest.campaign[6], {2500, 1500});
    // Matches the player's xp to the room it was put in, campaign[6], so that it counts in the
    // last of the seven levels.
    h.sest.players[13].xp = 6;
    // An open connection with no player behind it: the connections come to 4 while the players
    // online stay at 3.
    h.connect();  // no greeting yet
    h.sest.nvisitors = 4;
    // Compared again after the reading, since a lookup with operator[] would quietly add a player
    // under an id that is not there.
    const size_t nplayers = h.sest.players.size();
    const GameGauges g = readgauges(h.sest);
    EXPECT_EQ(g.online, 3u);
    EXPECT_EQ(g.perlevel, (std::vector<uint64_t>{2, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(g.connections, 4u);
    EXPECT_EQ(g.visitors, 4u);
    EXPECT_EQ(h.sest.players.size(), nplayers);
}

// Each path of the game that an operator wants counted moves its counter and no other.
TEST(Metrics, CountersMovedByTheGame) {
    using Steps = std::function<void(Harness&)>;
    const std::string join = "GET /?canijoinpls=5 HTTP/1.1\r\nHost: h\r\n\r\n";
    // Puts a player in the first campaign room and writes its velocity straight into its record,
    // so no client frame has to go through the server first.
    const auto started = [](Harness& h, uint32_t pid, Vec pos) {
        Harness::Peer p = h.play(pid, *h.sest.campaign[0], pos);
        h.sest.players[pid].vel = {SPEED, 0};
        return p;
    };
    const struct {
        const char* name;
        Steps steps;
        std::vector<uint64_t> want;  // as plain() lists them; view bytes are checked against the wire
    } cases[] = {
        {"join",
         [&](Harness& h) {
             Harness::Peer p = h.connect();
             h.feed(p, join);
             EXPECT_NE(h.received(p), "");
         },
         {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"join whose player id is taken",
         [&](Harness& h) {
             // Seeding makes the server's next draw predictable. The test draws from copies of the
             // generator and the distribution, so the server's own generator has not moved on and
             // yields the same number when the join arrives.
             mtwister.seed(99);
             auto gen = mtwister;
             auto dist = dist32;
             // The low 16 bits of the draw become the high half of the id, and the 5 from the
             // request's canijoinpls fills the low half: a draw of 0x1234ABCD would give
             // 0xABCD0005.
             const uint32_t pid = (dist(gen) & 0xFFFF) << 16 | 5;
             // Occupies that id. The join is still counted as a request, and as a failed one too,
             // hence the two ones in its row.
             h.sest.players[pid].pid = pid;
             h.feed(h.connect(), join);
         },
         {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"join whose peer goes before the reply is written",
         [&](Harness& h) {
             Harness::Peer p = h.connect();
             // A client that has not read what came before: the kernel takes none of the reply, which waits.
             const std::string fill(4096, 'x');
             // Writes directly to the descriptor, past the bufferevent, until the kernel refuses
             // more. This relies on the descriptor being non-blocking; on a blocking one the last
             // write would hang.
             while (::write(bufferevent_getfd(p.bev), fill.data(), fill.size()) > 0) {
             }
             h.feed(p, join);
             // Calls the event handler directly, as if the peer had closed. The reply is still in
             // the output buffer at that moment, which is what makes this join count as failed.
             onsocketevent(p.bev, BEV_EVENT_EOF | BEV_EVENT_READING, &h.sest);
         },
         {1, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"stats is no join", [&](Harness& h) { h.feed(h.connect(), "GET /stats HTTP/1.1\r\n\r\n"), h.pump(); },
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"close frame",
         [&](Harness& h) { h.feed(started(h, 21, {1500, 1500}), clientframe(0x8, "\x03\xe8")), h.pump(); },
         {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {"oversized frame",
         [&](Harness& h) {
             // A header with nothing after it: 0x81 is a final text frame, 0xFF sets the mask bit
             // and announces a 64-bit length, the next eight bytes say 0x100000, or 1048576, and
             // the last four are the mask key. The connection is judged by the announced length,
             // before any payload arrives. The explicit 14 is needed because the literal contains
             // zero bytes.
             h.feed(started(h, 21, {1500, 1500}), std::string("\x81\xFF\0\0\0\0\0\x10\0\0\x11\x22\x33\x44", 14));
         },
         {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"slow consumer",
         [&](Harness& h) {
             Harness::Peer p = started(h, 21, {1500, 1500});
             // One byte more than the cap, put into the output buffer by hand as if the client had
             // stopped reading.
             const std::string over(OUTPUT_CAP + 1, 'x');
             evbuffer_add(bufferevent_get_output(p.bev), over.data(), over.size());
             // Runs a tick for a moment 100 ms after the last one without waiting for it. The row
             // expects no view message, so the connection has to be closed before a view is queued
             // for this player, and the drop has to count under the hard cap, not under the soft
             // one or the budget.
             runtick(h.sest, h.sest.dispatch_start + std::chrono::milliseconds(100));
         },
         {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"accept pause",
         [&](Harness& h) {
             // The callback is called directly here, so the error it is to find in errno must be
             // set right before the call.
             errno = EMFILE;
             accept_error_cb(h.listener, &h.sest);
         },
         {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, so its counters start from zero and the row can be compared
        // as it stands.
        Harness h;
        // The game's log lines are captured and thrown away; the counters are what this test looks
        // at.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        c.steps(h);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(plain(h.sest.counters), c.want);
    }
}

// The view messages counted are the ones the clients get, to the byte; the timer callback feeds both histograms.
TEST(Metrics, ViewMessagesAndTicks) {
    Harness h(false);
    Room& room = h.openroom(7, 5);  // no exit cell that could end the level between ticks
    // Gives the first tick a previous one to measure from, so its lateness does not depend on
    // whatever the times held before.
    h.sest.dispatch_start = h.sest.dispatch_end = now();
    Harness::Peer a = h.play(31, room, {1500, 1500});
    Harness::Peer b = h.play(32, room, {2500, 1500});
    Harness::Peer waiting = h.play(33, room, {3500, 1500});
    // A player who is waiting gets no view, so three ticks for the two others make the six
    // messages expected below.
    h.sest.players[33].waiting = true;
    testing::internal::CaptureStdout();
    // Calls the timer's callback itself rather than runtick, because the two durations are
    // observed on that path.
    for (int i = 0; i < 3; i++) dispatch(-1, EV_TIMEOUT, &h.sest);
    testing::internal::GetCapturedStdout();
    const std::string got = h.received(a) + h.received(b);
    EXPECT_EQ(h.received(waiting), "");
    EXPECT_EQ(h.sest.counters.viewmessages, 6u);
    // The bytes are counted with their frame headers, so the total has to match what both clients
    // read, and cutting that stream into frames has to give the counted number of messages.
    EXPECT_EQ(h.sest.counters.viewbytes, got.size());
    EXPECT_EQ(splitframes(got).size(), 6u);
    uint64_t ticks = 0, late = 0;
    // The counts are kept per bucket and become cumulative in the exposition, so adding them up
    // gives the number of observations. A tick that comes early adds one too.
    for (uint64_t n : h.sest.counters.tickduration.counts) ticks += n;
    for (uint64_t n : h.sest.counters.ticklateness.counts) late += n;
    EXPECT_EQ(ticks, 3u);
    EXPECT_EQ(late, 3u);
}

namespace {

// A game server and its metrics listener on one event loop, with plain sockets as clients in the
// same thread. The server does nothing by itself: it accepts, reads and answers while send() or
// untilclosed() runs the loop. A test dials, sends, then calls untilclosed(), which also closes
// the descriptor.
struct Scraper {
    Harness h;
    MetricsPort mp;
    uint16_t port = 0;

    Scraper() {
        std::string error;
        // Port 0 lets the kernel pick a free one, so tests running side by side do not collide;
        // getsockname below finds out which it was.
        EXPECT_TRUE(openmetrics(mp, h.sest, "127.0.0.1", 0, &error)) << error;
        sockaddr_in sin{};
        socklen_t len = sizeof sin;
        getsockname(evconnlistener_get_fd(mp.listener), reinterpret_cast<sockaddr*>(&sin), &len);
        port = ntohs(sin.sin_port);
    }
    // Runs before the members are destroyed, so the listener and its connections go while the
    // event base inside h still exists.
    ~Scraper() { closemetrics(mp); }

    int dial() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(port);
        // Blocks, yet needs no turn of the server's loop: the kernel completes the connection into
        // the listener's queue. The descriptor becomes non-blocking after that, as untilclosed()
        // needs it to.
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        return fd;
    }

    // Runs the loop until the server closes fd (at most about ten seconds) and returns what came before;
    // "(open)" when it never closed.
    std::string untilclosed(int fd) {
        std::string got;
        char buf[4096];
        for (int i = 0; i < 10000; i++) {
            // Client and server share this thread, so the server gets a turn before each read; a
            // read that waited would stop both.
            event_base_loop(h.sest.eb, EVLOOP_NONBLOCK);
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // Zero bytes mean that the server closed in good order. With nothing there yet read
            // gives -1, and the loop sleeps a millisecond and tries again.
            if (n == 0) {
                ::close(fd);
                return got;
            }
            if (n > 0) got.append(buf, size_t(n));
            else std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(fd);
        // What was received until then is dropped, so a connection left open cannot pass for one
        // that got the expected answer.
        return "(open)";
    }

    void send(int fd, const std::string& bytes) {
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        // A few passes let the server accept the connection and read this piece before the next is
        // sent; otherwise several pieces could reach it in a single read.
        for (int i = 0; i < 5; i++) event_base_loop(h.sest.eb, EVLOOP_NONBLOCK);
    }
};

}  // namespace

TEST(MetricsPort, AnswersGetMetricsAndNothingElse) {
    Scraper s;
    // An unusual number, set directly, that is easy to find again in the body.
    s.h.sest.counters.joins = 77;
    int fd = s.dial();
    // In pieces, as a slow network delivers it.
    s.send(fd, "GET /met");
    s.send(fd, "rics HTTP/1.1\r\nHost: x\r\n");
    s.send(fd, "\r\n");
    const std::string got = s.untilclosed(fd);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                             "Content-Length: ";
    ASSERT_EQ(got.substr(0, head.size()), head);
    const size_t blank = got.find("\r\n\r\n");
    // Needed before the arithmetic below, which would make no sense with npos.
    ASSERT_NE(blank, std::string::npos);
    const std::string body = got.substr(blank + 4);
    // The length and the last header are what remains between the known start and the blank line,
    // so this also shows that no other header is sent.
    EXPECT_EQ(got.substr(head.size(), blank - head.size()), std::to_string(body.size()) + "\r\nConnection: close");
    // Nothing of the game moved meanwhile: all but the process lines are known.
    EXPECT_EQ(body.substr(0, body.find("# HELP process_")),
              exposition(s.h.sest.counters, readgauges(s.h.sest), ProcessStats{}));
    EXPECT_NE(body.find("\nmaze_joins_total 77\n"), std::string::npos);
    EXPECT_NE(body.find("\nprocess_resident_memory_bytes "), std::string::npos);

    fd = s.dial();
    s.send(fd, "GET /stats HTTP/1.1\r\n\r\n");
    EXPECT_EQ(s.untilclosed(fd), "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Length: 10\r\nConnection: close\r\n\r\nNot Found\n");
    // Both connections have been closed by the server, so neither may still hold a slot.
    EXPECT_TRUE(s.mp.conns.empty());
}

TEST(MetricsPort, ClosesWhatIsNoScrape) {
    Scraper s;
    // Shortens the wait for a complete request to 50 ms, far below the ten seconds or so that
    // untilclosed() allows.
    s.mp.requestwait = {0, 50000};
    // Too much before the blank line, then too slow: closed without a word either way.
    int fd = s.dial();
    // The 26 bytes in front of the filler take this past the cap with no blank line in sight.
    s.send(fd, "GET /metrics HTTP/1.1\r\nX: " + std::string(METRICS_REQUEST_CAP, 'a'));
    EXPECT_EQ(s.untilclosed(fd), "");
    fd = s.dial();
    // Well within the cap but without its blank line, so the shortened wait is what ends it.
    s.send(fd, "GET /metrics HTTP/1.1\r\n");
    EXPECT_EQ(s.untilclosed(fd), "");
    EXPECT_TRUE(s.mp.conns.empty());
}

// Connections that dribble their requests, a byte now and then, hold every slot: a scrape still gets its
// answer at once, in the place of the one that has waited longest, and the others go at their request's
// deadline, long before the answer's.
TEST(MetricsPort, SlowConnectionsCannotKeepAScrapeOut) {
    // The request wait keeps its default here, since the last check compares it with the deadline
    // for the answer.
    Scraper s;
    const auto start = std::chrono::steady_clock::now();
    std::vector<int> slow;
    for (size_t i = 0; i < METRICS_CONN_CAP; i++) {
        slow.push_back(s.dial());
        // Sending also lets the server accept, so the connections are taken in the order of this
        // loop and slow[0] is the one that has waited longest.
        s.send(slow.back(), "G");
    }
    ASSERT_EQ(s.mp.conns.size(), METRICS_CONN_CAP);
    // One more byte that still leaves the requests unfinished; it must not buy them time beyond
    // the limit checked at the end.
    for (int fd : slow) s.send(fd, "E");

    const auto scrape = std::chrono::steady_clock::now();
    const int fd = s.dial();
    s.send(fd, "GET /metrics HTTP/1.1\r\n\r\n");
    const std::string got = s.untilclosed(fd);
    // Less than a second shows that the scrape did not have to wait for a slow connection to time
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - scrape, std::chrono::seconds(1));
    EXPECT_EQ(got.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(s.untilclosed(slow[0]), "");  // made way
    // One slow connection made way and the scrape's own is closed again, so one slot is free.
    EXPECT_EQ(s.mp.conns.size(), METRICS_CONN_CAP - 1);

    for (size_t i = 1; i < slow.size(); i++) EXPECT_EQ(s.untilclosed(slow[i]), "") << i;
    // Measured from before the first dial, so the waiting of all the slow connections together has
    // to fit in.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(METRICS_DEADLINE_S - 1));
    EXPECT_TRUE(s.mp.conns.empty());
}

// The first listener still holds the port while the second tries to open it. The failure is
// reported through the return value and a message naming address, port and the system's reason.
TEST(MetricsPort, PortInUse) {
    Scraper s;
    MetricsPort other;
    std::string error;
    EXPECT_FALSE(openmetrics(other, s.h.sest, "127.0.0.1", s.port, &error));
    EXPECT_EQ(error, "cannot serve metrics on 127.0.0.1:" + std::to_string(s.port) + ": Address already in use");
    // Nothing was opened, so there is nothing to close, and the test ends without calling
    // closemetrics for this one.
    EXPECT_EQ(other.listener, nullptr);
}
