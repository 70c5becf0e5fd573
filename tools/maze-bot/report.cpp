/*
 * Turns the counters and times gathered in App into text and an exit status, without changing App.
 * The final report goes to standard output as a table or a JSON object, while progress and
 * failures go to standard error, so the JSON can be piped on unmixed. Both reports share the
 * failure and rejoin helpers; in JSON these return fragments that the reports splice into their
 * own object. Times are held in seconds, and gaps and outages are converted to milliseconds on
 * printing.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
// Walks the histogram of gaps, whose buckets are 0.1 ms wide, until more than rank gaps have been
// seen. With 100 gaps and q = 0.99, rank is 98 (98.01 cut down), so the bucket holding the 99th
// shortest gap decides; bucket 123 gives 12.35 ms.
double percentile(const App& app, double q) {
    // Also keeps gapcount - 1 from wrapping round.
    if (app.gapcount == 0) return 0;
    const uint64_t rank = uint64_t(q * double(app.gapcount - 1));
    uint64_t seen = 0;
    for (size_t i = 0; i < GAP_BUCKETS; i++) {
        seen += app.gaps[i];
        if (seen > rank) return double(i) / 10.0 + 0.05;  // the bucket's middle, in ms
    }
    // The buckets held too few gaps to pass the rank, so the longest gap is the answer.
    return app.gapmax * 1000;
}

std::string jsonstr(const std::string& s) {
    std::string out = "\"";
    // Failure texts quote replies, so quotes do occur here. Control characters are dropped rather
    // than escaped; the cast keeps bytes above 127, which as negative chars would count as below
    // 32.
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (uint8_t(c) < 32) continue;
        out += c;
    }
    return out + "\"";
}

void reportfailures(const App& app) {
    // Indexed by Failure, as are the counters, so the order must follow that enum. A new kind
    // without a text here would leave a null pointer for the %s below.
    static const char* const names[F_KINDS] = {"unreachable", "join refused", "upgrade refused", "handshake timeout",
                                               "closed", "protocol", "level timeout"};
    for (int k = 0; k < F_KINDS; k++) {
        if (app.failures[k] == 0) continue;
        std::fprintf(stderr, "maze-bot: %s: %s (%u of %zu bots)\n", names[k], app.firstfailure[k].c_str(),
                     app.failures[k], app.bots.size());
    }
}

std::string failuresjson(const App& app) {
    // The same order as the names above, spelt as JSON keys.
    static const char* const keys[F_KINDS] = {"unreachable", "join_refused", "upgrade_refused", "handshake_timeout",
                                              "closed", "protocol", "level_timeout"};
    std::string out = "{";
    for (int k = 0; k < F_KINDS; k++) {
        if (app.failures[k] == 0) continue;
        // The opening brace is one character, so a greater size means a member is already there.
        if (out.size() > 1) out += ",";
        out.append("\"").append(keys[k]).append("\":{\"bots\":").append(std::to_string(app.failures[k]));
        out.append(",\"first\":").append(jsonstr(app.firstfailure[k])).append("}");
    }
    return out + "}";
}

// --rejoin only, so that a run without it prints what it always did. "pids" has each bot's pid and the levels
// it finished on it, for checking against the world's records.
std::string rejoinsjson(const App& app) {
    // The fragment begins with its own comma, so it can follow any complete member, and the empty
    // string leaves the object valid.
    if (!app.opt.rejoin) return "";
    char buf[192];
    // Leaves the "pids" object open; the loop fills it and the return closes it.
    std::snprintf(buf, sizeof buf,
                  ",\"rejoins\":%llu,\"outage_max_ms\":%.1f,\"restarts\":%llu,\"joined_anew\":%llu,"
                  "\"levels_abandoned\":%llu,\"pids\":{",
                  static_cast<unsigned long long>(app.rejoins), app.outagemax * 1000,
                  static_cast<unsigned long long>(app.restarts), static_cast<unsigned long long>(app.joinedanew),
                  static_cast<unsigned long long>(app.levelsabandoned));
    std::string out = buf;
    bool first = true;
    for (const Bot& b : app.bots) {
        // Pid 0 means the bot never got a player.
        if (b.pid == 0) continue;
        // JSON keys must be strings, hence the quotes: pid 42 with 3 levels gives "42":3.
        out += (first ? "\"" : ",\"") + std::to_string(b.pid) + "\":" + std::to_string(b.pidlevels);
        first = false;
    }
    return out + "}";
}

void rejoinsline(const App& app) {
    if (!app.opt.rejoin) return;
    std::printf("rejoins: %llu (%llu on a restart), longest outage %.1f ms\n",
                static_cast<unsigned long long>(app.rejoins), static_cast<unsigned long long>(app.restarts),
                app.outagemax * 1000);
    if (app.joinedanew) {
        std::printf("joined anew: %llu bots gave up their pid, with %llu levels finished on it\n",
                    static_cast<unsigned long long>(app.joinedanew),
                    static_cast<unsigned long long>(app.levelsabandoned));
    }
}
}  // namespace

void progress(const App& app, bool last) {
    // Without a terminal, the carriage returns and erase codes would only litter a log.
    if (!app.tty) return;
    size_t levels = 0;
    // Every bot adds one time per level it completes, so two bots with three levels each count as
    // 6.
    for (const auto& l : app.leveltimes) levels += l.size();
    if (last) {
        std::fprintf(stderr, "\r\033[K");
        return;
    }
    std::fprintf(stderr, "\r\033[Kmaze-bot: %zu/%zu connected, %zu playing, %zu levels done, %zu finished, %zu failed",
                 app.everconnected, app.bots.size(), app.playing, levels, app.finished, app.failed);
    if (app.opt.rejoin) std::fprintf(stderr, ", %llu rejoins", static_cast<unsigned long long>(app.rejoins));
    std::fflush(stderr);
}

int reportplay(const App& app) {
    const size_t n = app.bots.size();
    const int k = app.opt.levels;
    // After the campaign's last level there is no next one to see, so the table leaves that line
    // out.
    const bool nextexpected = k < CAMPAIGN_LEVELS;
    // Bots still playing when a run stops early are neither finished nor failed; comparing with n
    // makes such a run fail too.
    const bool ok = app.finished == n && app.failed == 0;
    if (app.opt.json) {
        std::string out = "{\"mode\":\"play\",\"bots\":" + std::to_string(n) + ",\"levels\":" + std::to_string(k) +
                          ",\"finished\":" + std::to_string(app.finished) + ",\"failed\":" +
                          std::to_string(app.failed) + ",\"next_level_seen\":" + std::to_string(app.nextseen) +
                          rejoinsjson(app) + ",\"per_level\":[";
        for (int l = 0; l < k; l++) {
            const auto& times = app.leveltimes[size_t(l)];
            out += std::string(l ? "," : "") + "{\"level\":" + std::to_string(l + 1) + ",\"finished\":" +
                   std::to_string(times.size()) + ",\"seconds\":[";
            // The times stay in the order the bots finished, unlike the table, which sorts them.
            for (size_t i = 0; i < times.size(); i++) {
                char num[32];
                std::snprintf(num, sizeof num, "%s%.3f", i ? "," : "", times[i]);
                out += num;
            }
            out += "]}";
        }
        out += "],\"failures\":" + failuresjson(app) + ",\"ok\":" + (ok ? "true" : "false") + "}\n";
        std::fputs(out.c_str(), stdout);
    } else {
        std::printf("%-6s %10s %8s %8s %8s\n", "level", "finished", "min s", "median s", "max s");
        for (int l = 0; l < k; l++) {
            // A copy, because sorting must not touch the const App.
            auto times = app.leveltimes[size_t(l)];
            std::sort(times.begin(), times.end());
            // front and back need at least one element, so a level nobody finished gets dashes.
            if (times.empty()) {
                std::printf("%-6d %6zu/%-3zu %8s %8s %8s\n", l + 1, size_t(0), n, "-", "-", "-");
            } else {
                // With an even count the median is the upper of the two middle times: 2, 3, 5 and
                // 9 give 5.
                std::printf("%-6d %6zu/%-3zu %8.1f %8.1f %8.1f\n", l + 1, times.size(), n, times.front(),
                            times[times.size() / 2], times.back());
            }
        }
        if (nextexpected) std::printf("level %d started and sending view messages: %zu/%zu bots\n", k + 1, app.nextseen, n);
        rejoinsline(app);
        std::printf("%s: %zu of %zu bots finished %d level%s\n", ok ? "ok" : "FAILED", app.finished, n, k,
                    k == 1 ? "" : "s");
    }
    reportfailures(app);
    return ok ? 0 : 1;
}

int reportload(const App& app) {
    // An interrupted run is measured up to now, but not beyond the planned end: a window from 100
    // to 120 stopped at 108 counts 8 seconds.
    const double end = app.interrupted ? std::min(nowsec(), app.measureto) : app.measureto;
    // A measurefrom of 0 means measuring had not begun. The length is then 0, and the rates below
    // become 0 instead of a division by zero.
    const double secs = end > app.measurefrom && app.measurefrom > 0 ? end - app.measurefrom : 0;
    const double mps = secs > 0 ? double(app.messages) / secs : 0;
    // Megabytes of 1000000 bytes, frame headers included.
    const double mbps = secs > 0 ? double(app.bytes) / secs / 1e6 : 0;
    const double msgbytes = app.messages > 0 ? double(app.viewbytes) / double(app.messages) : 0;
    const double p50 = percentile(app, 0.5), p99 = percentile(app, 0.99), mx = app.gapmax * 1000;
    if (app.opt.json) {
        char buf[512];
        // Ends with the bare "failures" key, whose value is appended when the object is printed.
        std::snprintf(buf, sizeof buf,
                      "{\"mode\":\"load\",\"bots\":%zu,\"idle\":%s,\"connected\":%zu,\"failed\":%zu,\"seconds\":%.1f,"
                      "\"messages_per_s\":%.0f,\"mb_per_s\":%.2f,\"message_bytes\":%.0f,\"gap_ms\":{\"p50\":%.1f,\"p99\":%.1f,\"max\":%.1f},"
                      "\"levelups\":%llu,\"failures\":",
                      app.bots.size(), app.opt.idle ? "true" : "false", app.everconnected, app.failed, secs, mps,
                      mbps, msgbytes, p50, p99, mx, static_cast<unsigned long long>(app.levelups));
        std::string out = buf;
        // Counted back from the end, this puts the rejoin members just before the "failures" key.
        // The text measured here must stay identical to the end of the format above.
        out.insert(out.size() - std::strlen(",\"failures\":"), rejoinsjson(app));
        std::fputs((out + failuresjson(app) + "}\n").c_str(), stdout);
    } else {
        std::printf("%6s %9s %7s %9s %7s %9s %9s %9s\n", "bots", "connected", "failed", "msgs/s", "MB/s", "gap p50",
                    "gap p99", "gap max");
        std::printf("%6zu %9zu %7zu %9.0f %7.2f %7.1fms %7.1fms %7.1fms\n", app.bots.size(), app.everconnected,
                    app.failed, mps, mbps, p50, p99, mx);
        if (app.levelups) std::printf("%llu level changes (bots that walked into the exit twice)\n",
                                      static_cast<unsigned long long>(app.levelups));
        rejoinsline(app);
    }
    reportfailures(app);
    // Unlike play mode, failed bots do not spoil the status: one bot that ever connected is enough
    // for 0.
    return app.everconnected > 0 ? 0 : 1;
}
