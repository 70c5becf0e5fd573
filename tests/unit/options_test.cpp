// The command line as a table: what each argument list yields, or the error line it is refused with.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "options.h"

// Rows go through parseoptions one at a time. An accepted row has its port, data, metrics, help
// and world fields compared, including those its arguments never mention, so a parser that writes
// to the wrong field fails here as well. A refused row is judged by the exact text of its error
// line.
TEST(Options, Table) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        // For an accepted row without --port this is 50200. Refused rows put 0 here as filler,
        // since the loop moves on before comparing it.
        uint16_t port;
        std::string error;  // when refused
        // From here on the members have defaults, so a row may stop early and still check the
        // rest: {{"--port", "1"}, true, 1, ""} also expects empty hosts, zero ports and no help.
        // Rows are filled by position, so a new member belongs at the end, or the longer rows
        // shift.
        std::string data = "";
        std::string mhost = "";
        uint16_t mport = 0;
        bool help = false;
        std::string whost = "";
        uint16_t wport = 0;
        std::string wname = "";
    };
    const std::string bothhomes = "--data and --world do not go together: a player has one home, the data file of one "
                                  "process or the world's Redis";
    // Ends with an open quote. A row appends the refused value and the closing quote, so worlderr
    // + ":6379'" finishes with: not ':6379'.
    const std::string worlderr = "--world takes HOST:PORT[/NAME] with a PORT from 1 to 65535 and a NAME of letters, "
                                 "digits, '-' and '_', not '";
    // All 65 characters of the name are permitted letters and the host and port are good, so
    // length alone can get it refused. The string must outlive the table, because its row keeps
    // only the c_str() pointer.
    const std::string longname = "127.0.0.1:6379/" + std::string(65, 'n');
    const Case cases[] = {
        {{}, true, 50200, ""},
        {{"--port", "50210"}, true, 50210, ""},
        {{"--port", "1"}, true, 1, ""},
        {{"--port", "65535"}, true, 65535, ""},
        {{"--help"}, true, 50200, "", "", "", 0, true},
        {{"--port", "0"}, false, 0, "--port takes a number from 1 to 65535, not '0'"},
        {{"--port", "70000"}, false, 0, "--port takes a number from 1 to 65535, not '70000'"},
        {{"--port", "abc"}, false, 0, "--port takes a number from 1 to 65535, not 'abc'"},
        {{"--port", "-1"}, false, 0, "--port takes a number from 1 to 65535, not '-1'"},
        {{"--port", "080"}, false, 0, "--port takes a number from 1 to 65535, not '080'"},
        {{"--port", "4294967297"}, false, 0, "--port takes a number from 1 to 65535, not '4294967297'"},
        {{"--port"}, false, 0, "--port needs a value"},
        {{"--verbose"}, false, 0, "unknown argument '--verbose'"},
        {{"50200"}, false, 0, "unknown argument '50200'"},
        {{"--data", "maze.db"}, true, 50200, "", "maze.db"},
        {{"--data", ""}, false, 0, "--data needs a file name"},
        {{"--metrics", "9100"}, true, 50200, "", "", "127.0.0.1", 9100},
        {{"--metrics", "0.0.0.0:9100"}, true, 50200, "", "", "0.0.0.0", 9100},
        {{"--metrics", "[::1]:9100"}, true, 50200, "", "", "::1", 9100},
        {{"--metrics", "localhost:9100"}, false, 0,
         "--metrics takes [HOST:]PORT with a numeric HOST and a PORT from 1 to 65535, not 'localhost:9100'"},
        {{"--metrics", "127.0.0.1:0"}, false, 0,
         "--metrics takes [HOST:]PORT with a numeric HOST and a PORT from 1 to 65535, not '127.0.0.1:0'"},
        {{"--metrics", "[::1]9100"}, false, 0,
         "--metrics takes [HOST:]PORT with a numeric HOST and a PORT from 1 to 65535, not '[::1]9100'"},
        {{"--world", "127.0.0.1:6379"}, true, 50200, "", "", "", 0, false, "127.0.0.1", 6379, "maze"},
        {{"--world", "redis.internal:6380/blue-2_x"}, true, 50200, "", "", "", 0, false, "redis.internal", 6380, "blue-2_x"},
        {{"--world", "[::1]:6379/w"}, true, 50200, "", "", "", 0, false, "::1", 6379, "w"},
        {{"--world", "127.0.0.1"}, false, 0, worlderr + "127.0.0.1'"},
        {{"--world", ":6379"}, false, 0, worlderr + ":6379'"},
        {{"--world", "127.0.0.1:0"}, false, 0, worlderr + "127.0.0.1:0'"},
        {{"--world", "127.0.0.1:6379/"}, false, 0, worlderr + "127.0.0.1:6379/'"},
        {{"--world", "127.0.0.1:6379/a:b"}, false, 0, worlderr + "127.0.0.1:6379/a:b'"},
        {{"--world", longname.c_str()}, false, 0, worlderr + longname + "'"},
        {{"--world", "[::1]6379"}, false, 0, worlderr + "[::1]6379'"},
        {{"--world", "[nohost]:6379"}, false, 0, worlderr + "[nohost]:6379'"},
        {{"--world", "a b:6379"}, false, 0, worlderr + "a b:6379'"},
        {{"--world"}, false, 0, "--world needs a value"},
        {{"--data", "f.db", "--world", "127.0.0.1:6379"}, false, 0, bothhomes},
        {{"--world", "127.0.0.1:6379/w", "--data", "f.db"}, false, 0, bothhomes},
    };
    for (const Case& c : cases) {
        // Arguments start at index 1, as in main, so the program name fills slot 0. No null
        // pointer is appended after the last argument, which leaves the count as the only bound:
        // for a lone --port the count is 2 and there is no argv[2] to read.
        std::vector<const char*> argv{"maze-server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Declared inside the loop so that a row starts from the defaults and sees nothing left by
        // the row before.
        Options opts;
        std::string error;
        const bool ok = parseoptions(int(argv.size()), argv.data(), &opts, &error);
        // The label holds just the first argument, so many rows share "--port ...". The empty row
        // has no args[0] to read and needs its own label.
        const std::string name = c.args.empty() ? "(none)" : std::string(c.args[0]) + " ...";
        // ASSERT, not EXPECT: the checks below presume the outcome was the expected one. A
        // mismatch ends the whole test, so later rows do not run. The streamed error text tells
        // which row it was when a value was wrongly refused.
        ASSERT_EQ(ok, c.ok) << name << ": " << error;
        if (!ok) {
            // Compared in full, so rewording a message in the parser means changing it here too.
            EXPECT_EQ(error, c.error) << name;
            continue;
        }
        EXPECT_EQ(opts.port, c.port) << name;
        EXPECT_EQ(opts.data, c.data) << name;
        EXPECT_EQ(opts.metricshost, c.mhost) << name;
        EXPECT_EQ(opts.metricsport, c.mport) << name;
        EXPECT_EQ(opts.help, c.help) << name;
        EXPECT_EQ(opts.worldhost, c.whost) << name;
        EXPECT_EQ(opts.worldport, c.wport) << name;
        EXPECT_EQ(opts.worldname, c.wname) << name;
    }
}

// How long a stop in a world waits for Redis: whole seconds, and only where there is a world to wait for.
TEST(Options, Drain) {
    // Left open at the quote, to be closed by the row: bad + "05'" ends with: not '05'.
    const std::string bad = "--drain takes a number of seconds from 1 to 3600, not '";
    struct Case {
        std::vector<const char*> args;
        // Zero can serve as the mark because the accepted range starts at 1. DRAIN_DEFAULT_S must
        // be nonzero for the same reason, or the first row would expect a refusal.
        int seconds;  // 0: refused with error
        std::string error;
    };
    // Both ends of the range are covered, 3600 accepted and 3601 refused, and --drain may come
    // before the --world it depends on. That dependency can therefore be judged only once the
    // whole command line has been read.
    const Case cases[] = {
        {{"--world", "127.0.0.1:6379"}, DRAIN_DEFAULT_S, ""},
        {{"--world", "127.0.0.1:6379", "--drain", "3"}, 3, ""},
        {{"--world", "sentinel://127.0.0.1:26379/m", "--drain", "3"}, 3, ""},
        {{"--drain", "3600", "--world", "127.0.0.1:6379"}, 3600, ""},
        {{"--world", "127.0.0.1:6379", "--drain", "0"}, 0, bad + "0'"},
        {{"--world", "127.0.0.1:6379", "--drain", "3601"}, 0, bad + "3601'"},
        {{"--world", "127.0.0.1:6379", "--drain", "1.5"}, 0, bad + "1.5'"},
        {{"--world", "127.0.0.1:6379", "--drain", "-1"}, 0, bad + "-1'"},
        {{"--world", "127.0.0.1:6379", "--drain", "05"}, 0, bad + "05'"},
        {{"--world", "127.0.0.1:6379", "--drain"}, 0, "--drain needs a value"},
        {{"--drain", "5"}, 0, "--drain goes with --world: alone, or with --data, a stop does not wait"},
        {{"--data", "f.db", "--drain", "5"}, 0, "--drain goes with --world: alone, or with --data, a stop does not wait"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"maze-server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Options opts;
        std::string error;
        const bool ok = parseoptions(int(argv.size()), argv.data(), &opts, &error);
        // The nonzero seconds become the expected outcome. The label is merely the number of
        // arguments, 4 for most rows, so the error text is what tells them apart.
        ASSERT_EQ(ok, c.seconds != 0) << c.args.size() << ": " << error;
        if (ok) {
            EXPECT_EQ(opts.drainseconds, c.seconds);
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
}

// The sentinel form of --world and --world-replicas: the sentinels in their order, the master's name, the
// world's name, the count; or the error line.
TEST(Options, SentinelTable) {
    using E = Options::Endpoint;
    // There is no separate flag for the outcome: an empty error means accepted, so a refused row
    // must carry its message. The defaults below are also what an accepted plain --world expects,
    // with no sentinels, no master and 0 replicas.
    struct Case {
        std::vector<const char*> args;
        std::string error;  // empty: accepted
        std::vector<E> sentinels = {};
        std::string master = "";
        std::string wname = "";
        int replicas = 0;
    };
    const std::string bad = "--world takes sentinel://HOST:PORT[,HOST:PORT...]/MASTER[/NAME] with at most 16 "
                            "sentinels, PORTs from 1 to 65535, a MASTER of letters, digits, '-', '_' and '.' and a "
                            "NAME of letters, digits, '-' and '_', not '";
    // Also used for the empty argument: replicas + "'" ends with a pair of quotes around nothing.
    const std::string replicas = "--world-replicas takes a number from 0 to 16, not '";
    std::string seventeen = "sentinel://";
    // Builds h:26379,h:26380 and so on up to h:26395, with a comma before all but the first. Host
    // and ports are valid throughout, so the only thing wrong is the count, one above the 16
    // allowed. The table keeps a pointer into this string, so it must not change once the table is
    // built.
    for (int i = 0; i < 17; i++) seventeen += (i ? ",h:" : "h:") + std::to_string(26379 + i);
    seventeen += "/m";
    // A dot is fine in the master, as in world.master, but not in the world's name, as in w.x. In
    // the row where a plain --world follows a sentinel one, 0 replicas are expected, so the
    // sentinel default of 1 must not linger from a form that was overridden.
    const Case cases[] = {
        // With sentinels a replica is waited for unless 0 is asked for.
        {{"--world", "sentinel://127.0.0.1:26379/mymaster"}, "", {{"127.0.0.1", 26379}}, "mymaster", "maze", 1},
        {{"--world", "sentinel://10.0.0.1:26379,s2.internal:26380,[::1]:26381/world.master/blue"},
         "",
         {{"10.0.0.1", 26379}, {"s2.internal", 26380}, {"::1", 26381}},
         "world.master",
         "blue",
         1},
        {{"--world", "sentinel://h:1/m", "--world-replicas", "0"}, "", {{"h", 1}}, "m", "maze", 0},
        {{"--world-replicas", "0", "--world", "sentinel://h:1/m"}, "", {{"h", 1}}, "m", "maze", 0},
        {{"--world", "sentinel://h:1/m", "--world-replicas", "1"}, "", {{"h", 1}}, "m", "maze", 1},
        {{"--world-replicas", "16", "--world", "sentinel://h:1/m"}, "", {{"h", 1}}, "m", "maze", 16},
        {{"--world", "127.0.0.1:6379", "--world-replicas", "0"}, "", {}, "", "maze", 0},
        // The last --world wins, whichever its form.
        {{"--world", "sentinel://h:1/m", "--world", "127.0.0.1:6379/w"}, "", {}, "", "w"},
        {{"--world", "sentinel://h:1/m"}, "", {{"h", 1}}, "m", "maze", 1},
        {{"--world", "sentinel://127.0.0.1:26379"}, bad + "sentinel://127.0.0.1:26379'"},
        {{"--world", "sentinel://127.0.0.1:26379/"}, bad + "sentinel://127.0.0.1:26379/'"},
        {{"--world", "sentinel:///m"}, bad + "sentinel:///m'"},
        {{"--world", "sentinel://h:1,/m"}, bad + "sentinel://h:1,/m'"},
        {{"--world", "sentinel://h:1,h:0/m"}, bad + "sentinel://h:1,h:0/m'"},
        {{"--world", "sentinel://h/m"}, bad + "sentinel://h/m'"},
        {{"--world", "sentinel://h:1/m/"}, bad + "sentinel://h:1/m/'"},
        {{"--world", "sentinel://h:1/m/w.x"}, bad + "sentinel://h:1/m/w.x'"},
        {{"--world", "sentinel://h:1/m x"}, bad + "sentinel://h:1/m x'"},
        {{"--world", "sentinel://h:1/m/w/x"}, bad + "sentinel://h:1/m/w/x'"},
        {{"--world", seventeen.c_str()}, bad + seventeen + "'"},
        {{"--world-replicas", "1"}, "--world-replicas needs --world: it counts the replicas of the world's Redis"},
        {{"--world", "h:1", "--world-replicas", "17"}, replicas + "17'"},
        {{"--world", "h:1", "--world-replicas", "-1"}, replicas + "-1'"},
        {{"--world", "h:1", "--world-replicas", "01"}, replicas + "01'"},
        {{"--world", "h:1", "--world-replicas", ""}, replicas + "'"},
        {{"--world", "h:1", "--world-replicas"}, "--world-replicas needs a value"},
        {{"--data", "f.db", "--world", "sentinel://h:1/m"},
         "--data and --world do not go together: a player has one home, the data file of one process or the "
         "world's Redis"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"maze-server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Options opts;
        std::string error;
        const bool ok = parseoptions(int(argv.size()), argv.data(), &opts, &error);
        // Reads two arguments without a check, so a row here needs at least two. The shortest,
        // --world-replicas without its value, comes after --world h:1 and has three.
        const std::string name = std::string(c.args[0]) + " " + c.args[1];
        ASSERT_EQ(ok, c.error.empty()) << name << ": " << error;
        if (!ok) {
            EXPECT_EQ(error, c.error) << name;
            continue;
        }
        // Vector equality covers number and order as well as content, so sentinels that come back
        // rearranged fail.
        EXPECT_EQ(opts.worldsentinels, c.sentinels) << name;
        EXPECT_EQ(opts.worldmaster, c.master) << name;
        EXPECT_EQ(opts.worldname, c.wname) << name;
        EXPECT_EQ(opts.worldreplicas, c.replicas) << name;
        // The two forms exclude each other: a row with sentinels demands an empty host, and a row
        // without them demands a host that is set.
        EXPECT_EQ(opts.worldhost.empty(), !c.sentinels.empty()) << name;
        // Accepted rows here all name a world, so this must hold for the plain and the sentinel
        // form alike.
        EXPECT_TRUE(worldgiven(opts)) << name;
    }
}

// The environment under the command line: each option by its variable, an empty one as unset, the command
// line winning, a bad value named by its variable, and the checks across options over both together.
TEST(Options, Environment) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<const char*> args;
        std::string error;  // empty: accepted
        // The default does nothing, but it has to be there: calling an empty std::function throws.
        // Refused rows leave it out, as they never reach the call.
        std::function<void(const Options&)> check = [](const Options&) {};
    };
    // MAZE_PORT=abc is refused even though --port 1 would override it, so a variable's value is
    // checked whether or not it ends up being used. Errors across options name the options even
    // when a variable supplied the value: MAZE_DATA beside --world gets the --data and --world
    // line.
    const Case cases[] = {
        {{{"MAZE_PORT", "50300"}, {"MAZE_METRICS", "9100"}, {"MAZE_KEEPALIVE", "0"}, {"MAZE_QUIET", "1"}},
         {},
         "",
         [](const Options& o) {
             EXPECT_EQ(o.port, 50300);
             EXPECT_EQ(o.metricsport, 9100);
             EXPECT_EQ(o.keepaliveseconds, 0);
             EXPECT_TRUE(o.quiet);
         }},
        {{{"MAZE_PORT", "50300"}, {"MAZE_KEEPALIVE", "5"}},
         {"--port", "50301", "--keepalive", "7"},
         "",
         [](const Options& o) {
             EXPECT_EQ(o.port, 50301);
             EXPECT_EQ(o.keepaliveseconds, 7);
         }},
        {{{"MAZE_WORLD", "redis.internal:6380/blue"}, {"MAZE_WORLD_REPLICAS", "1"}, {"MAZE_DRAIN", "20"}},
         {},
         "",
         [](const Options& o) {
             EXPECT_EQ(o.worldhost, "redis.internal");
             EXPECT_EQ(o.worldname, "blue");
             EXPECT_EQ(o.worldreplicas, 1);
             EXPECT_EQ(o.drainseconds, 20);
         }},
        // The command line's --world in sentinel form replaces the environment's plain one.
        {{{"MAZE_WORLD", "h:1"}},
         {"--world", "sentinel://s:26379/m"},
         "",
         [](const Options& o) {
             // The plain form's host h must be cleared, not just outranked, or both forms would
             // appear to be given.
             EXPECT_TRUE(o.worldhost.empty());
             EXPECT_EQ(o.worldmaster, "m");
         }},
        {{{"MAZE_PORT", ""}, {"MAZE_DATA", ""}, {"MAZE_QUIET", "0"}},
         {},
         "",
         [](const Options& o) {
             EXPECT_EQ(o.port, 50200);
             EXPECT_TRUE(o.data.empty());
             EXPECT_FALSE(o.quiet);
             EXPECT_EQ(o.keepaliveseconds, KEEPALIVE_DEFAULT_S);
         }},
        {{{"MAZE_PORT", "0"}}, {}, "MAZE_PORT takes a number from 1 to 65535, not '0'"},
        {{{"MAZE_PORT", "abc"}}, {"--port", "1"}, "MAZE_PORT takes a number from 1 to 65535, not 'abc'"},
        {{{"MAZE_METRICS", "localhost:1"}}, {},
         "MAZE_METRICS takes [HOST:]PORT with a numeric HOST and a PORT from 1 to 65535, not 'localhost:1'"},
        {{{"MAZE_QUIET", "true"}}, {}, "MAZE_QUIET takes 1 or 0, not 'true'"},
        {{{"MAZE_KEEPALIVE", "3601"}}, {}, "MAZE_KEEPALIVE takes a number of seconds from 0 (never) to 3600, not '3601'"},
        {{}, {"--keepalive", "00"}, "--keepalive takes a number of seconds from 0 (never) to 3600, not '00'"},
        {{{"MAZE_DATA", "a.db"}}, {"--world", "h:1"},
         "--data and --world do not go together: a player has one home, the data file of one process or the "
         "world's Redis"},
        {{{"MAZE_DRAIN", "5"}}, {}, "--drain goes with --world: alone, or with --data, a stop does not wait"},
        // Only the names of the options: --help and --version have none, others are not read.
        {{{"MAZE_HELP", "1"}, {"MAZE_VERSION", "1"}, {"MAZE_SCAN", "narrow"}}, {}, "",
         [](const Options& o) {
             EXPECT_FALSE(o.help);
             EXPECT_FALSE(o.version);
         }},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"maze-server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Stands in for the process environment, so variables set on the machine do not reach
        // these cases. An unset name gives a null pointer, while one set to "" gives a pointer to
        // an empty string, and it is left to the parser to treat the two alike. The pointers stay
        // good as long as the table does.
        const Environment env = [&c](const char* name) -> const char* {
            const auto it = c.env.find(name);
            return it == c.env.end() ? nullptr : it->second.c_str();
        };
        Options opts;
        std::string error;
        // The map is sorted, so the label is the alphabetically first variable, MAZE_KEEPALIVE for
        // the first row. A row without variables must have an argument, since args[0] is read
        // unchecked.
        const std::string name = c.env.empty() ? std::string(c.args[0]) : c.env.begin()->first;
        const bool ok = parseoptions(int(argv.size()), argv.data(), env, &opts, &error);
        ASSERT_EQ(ok, c.error.empty()) << name << ": " << error;
        if (!ok) {
            EXPECT_EQ(error, c.error) << name;
            continue;
        }
        // Only accepted rows get here. The expectations inside the lambda carry no row label, so a
        // failure is found by its line in the table.
        c.check(opts);
    }
    // The usage names them all.
    for (const char* name : {"MAZE_PORT", "MAZE_DATA", "MAZE_METRICS", "MAZE_WORLD", "MAZE_WORLD_REPLICAS",
                             "MAZE_DRAIN", "MAZE_KEEPALIVE", "MAZE_QUIET", "--keepalive", "--quiet", "--version"})
        EXPECT_NE(std::string(USAGE).find(name), std::string::npos) << name;
}
