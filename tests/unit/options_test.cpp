// The command line as a table: what each argument list yields, or the error line it is refused with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

TEST(Options, Table) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        uint16_t port;
        std::string error;  // when refused
        std::string data = "";
        std::string mhost = "";
        uint16_t mport = 0;
        bool help = false;
    };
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
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"maze-server"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Options opts;
        std::string error;
        const bool ok = parseoptions(int(argv.size()), argv.data(), &opts, &error);
        const std::string name = c.args.empty() ? "(none)" : std::string(c.args[0]) + " ...";
        ASSERT_EQ(ok, c.ok) << name << ": " << error;
        if (!ok) {
            EXPECT_EQ(error, c.error) << name;
            continue;
        }
        EXPECT_EQ(opts.port, c.port) << name;
        EXPECT_EQ(opts.data, c.data) << name;
        EXPECT_EQ(opts.metricshost, c.mhost) << name;
        EXPECT_EQ(opts.metricsport, c.mport) << name;
        EXPECT_EQ(opts.help, c.help) << name;
    }
}
