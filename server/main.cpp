// maze-server: the options (the command line over the environment), then start-up; see startserver().
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log.h"
#include "options.h"
#include "startup.h"
#include "version.h"

int main(int argc, char** argv) {
    Options opts;
    std::string error;
    if (!parseoptions(argc, argv, [](const char* name) { return std::getenv(name); }, &opts, &error)) {
        std::fprintf(stderr, "maze-server: %s\n%s", error.c_str(), USAGE);
        return 2;
    }
    if (opts.help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (opts.version) {
        std::printf("maze-server %s (commit %s)\n", MAZE_VERSION, MAZE_COMMIT);
        return 0;
    }
    // From here std::cout and std::cerr write through the log, so the early returns above, which
    // use stdio, need no closelog(). The status is held in a variable because closelog() has to
    // run after startserver()'s last line and before main returns.
    openlog(opts.quiet);
    const int status = startserver(opts);
    closelog();
    return status;
}
