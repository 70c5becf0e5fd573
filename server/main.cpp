// maze-server: the options, then start-up; see startserver().
#include <cstdio>
#include <string>

#include "options.h"
#include "startup.h"

// Turns the command line into an exit status: 2 for bad options, judged before --help, 0 after
// printing help, else what startserver() returns.
int main(int argc, char** argv) {
    Options opts;
    std::string error;
    if (!parseoptions(argc, argv, &opts, &error)) {
        std::fprintf(stderr, "maze-server: %s\n%s", error.c_str(), USAGE);
        return 2;
    }
    if (opts.help) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    return startserver(opts);
}
