#include "procstat.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

bool parsebtime(std::string_view stat, uint64_t* btime) {
    const size_t at = stat.find("\nbtime ");
    if (at == std::string_view::npos) return false;
    const std::string rest(stat.substr(at + 7));
    *btime = std::strtoull(rest.c_str(), nullptr, 10);
    return true;
}

bool parseprocstat(std::string_view stat, uint64_t btime, uint64_t tickspersec, uint64_t pagesize,
                   ProcessStats* ps) {
    // The command name in parentheses may hold spaces and parentheses itself: the fields start after the last.
    const size_t close = stat.rfind(')');
    if (close == std::string_view::npos || tickspersec == 0) return false;
    // Fields are numbered from 1 as in proc(5); the one after the name is field 3, the state letter.
    constexpr int UTIME = 14, STIME = 15, STARTTIME = 22, VSIZE = 23, RSS = 24;
    uint64_t field[RSS + 1]{};
    size_t at = close + 1;
    for (int k = 3; k <= RSS; k++) {
        while (at < stat.size() && stat[at] == ' ') at++;
        const size_t from = at;
        while (at < stat.size() && stat[at] != ' ' && stat[at] != '\n') at++;
        if (at == from) return false;
        if (k == 3) continue;  // the state letter
        uint64_t v = 0;
        for (size_t i = from; i < at; i++) {
            const char c = stat[i];
            if (c == '-' && i == from) continue;  // signed fields that matter here are never negative
            if (c < '0' || c > '9') return false;
            v = v * 10 + uint64_t(c - '0');
        }
        field[k] = v;
    }
    ps->cpuns = (field[UTIME] + field[STIME]) * 1000000000 / tickspersec;
    ps->startns = btime * 1000000000 + field[STARTTIME] * 1000000000 / tickspersec;
    ps->virtualbytes = field[VSIZE];
    ps->residentbytes = field[RSS] * pagesize;
    ps->ok = true;
    return true;
}

static std::string readfile(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(fd);
    return text;
}

ProcessStats readprocess() {
    ProcessStats ps;
    uint64_t btime = 0;
    if (!parsebtime(readfile("/proc/stat"), &btime)) return ps;
    const long ticks = sysconf(_SC_CLK_TCK), page = sysconf(_SC_PAGESIZE);
    if (ticks <= 0 || page <= 0) return ps;
    if (!parseprocstat(readfile("/proc/self/stat"), btime, uint64_t(ticks), uint64_t(page), &ps)) return ps;
    // No process_open_fds: listing /proc/self/fd takes about a microsecond per descriptor, a stall of the
    // loop in the order of a tick's lateness with ten thousand players. maze_connections_open tells the most.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0) ps.maxfds = uint64_t(nofile.rlim_cur);
    return ps;
}
