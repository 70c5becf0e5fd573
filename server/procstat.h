// The process as /proc shows it, for the metrics: pure parsers of the texts, and the reading of them at a
// scrape.
#pragma once

#include <cstdint>
#include <string_view>

// Without ok the process_ metrics are left out.
struct ProcessStats {
    bool ok{};
    uint64_t cpuns{};        // user and system time
    uint64_t startns{};      // since the epoch
    uint64_t residentbytes{};
    uint64_t virtualbytes{};
    uint64_t maxfds{};       // the soft limit
};

// The boot time in seconds since the epoch from /proc/stat's text (its btime line). False when it has none.
bool parsebtime(std::string_view stat, uint64_t* btime);

// The fields of /proc/self/stat's text, given the boot time in seconds since the epoch, the clock ticks per
// second and the page size. False when the text does not have them.
bool parseprocstat(std::string_view stat, uint64_t btime, uint64_t tickspersec, uint64_t pagesize, ProcessStats* ps);

// This process now: /proc/stat, /proc/self/stat and the descriptor limit. Without ok when they cannot be read.
ProcessStats readprocess();
