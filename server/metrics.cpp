/*
 * Turns the server's state into Prometheus text and into a reason for not being ready.
 * readgauges() copies what both need out of ServerState into a GameGauges, and unready() and
 * exposition() then work from that snapshot without touching the rooms or the link. exposition()
 * joins it with the running counters and the process figures, writing through a small text builder
 * that appends to one string. Nothing is kept here between calls, so each result is as fresh as
 * the snapshot it was given.
 */
#include "metrics.h"

#include <string>

#include "log.h"
#include "remote.h"
#include "version.h"

GameGauges readgauges(const ServerState& sest) {
    GameGauges g;
    g.connections = sest.connst.size();
    g.visitors = sest.nvisitors;
    // A bound player is a member of exactly one campaign room from its upgrade (levelup places it) to its
    // teardown (unbind takes it out), so the rooms count the players online without a walk over thousands
    // of connections in the middle of the game's loop.
    for (const Room* room : sest.campaign) {
        // Pushed in the campaign's order, which exposition() relies on: it derives the level label
        // from the index alone.
        g.perlevel.push_back(room->players.size());
        g.online += room->players.size();
    }
    // sest.remote is followed only under Home::World. Otherwise the world fields stay as
    // GameGauges starts them, and readers check g.world before they use them.
    if (sest.home == Home::World) {
        g.world = true;
        g.linkup = sest.remote->linkup;
        g.peers = sest.remote->peers.size();
        for (const Room* room : sest.campaign) g.remoteplayers += room->remote.size();
        g.foreigncampaign = sest.remote->foreigncampaign;
    }
    // Sums both log outputs, counting one that stdout and stderr share only once.
    g.logdropped = logdropped();
    g.listening = sest.listening;
    g.draining = sest.draining;
    return g;
}

// The first reason that holds wins, so the order matters: a process that is draining and has also
// closed its port reports the stop, and a foreign campaign is reported only while the link is up.
std::string unready(const GameGauges& g) {
    if (g.draining) return "stopping: the players are being handed to the other processes";
    if (!g.listening) return "the game port is not listening";
    if (g.world && !g.linkup) return "the link to the world's Redis is down";
    if (g.world && g.foreigncampaign) return "the world's Redis holds another campaign than this process's";
    return "";
}

std::string unready(const ServerState& sest) { return unready(readgauges(sest)); }

// Formats nanoseconds as decimal seconds with integer arithmetic only, so no digit is rounded away
// even for a time since the epoch. For 2500000 ns the whole part is 0 and the fraction 2500000;
// stripping five zeros leaves 25 with digits at 4, so two zeros are padded in front and the result
// is 0.0025.
std::string seconds(uint64_t ns) {
    std::string text = std::to_string(ns / 1000000000);
    uint64_t frac = ns % 1000000000;
    // Also keeps the loop below finite: zero divides by ten for ever.
    if (frac == 0) return text;
    int digits = 9;
    while (frac % 10 == 0) frac /= 10, digits--;
    const std::string f = std::to_string(frac);
    // The subtraction cannot wrap: frac starts below 10^9 and each division by ten takes one off
    // digits, so f never has more than digits characters.
    return text + "." + std::string(size_t(digits) - f.size(), '0') + f;
}

namespace {

// Builds the text format by appending. A metric's head goes out once, before its samples; one()
// does both for a metric with a single sample, while a metric with labels calls head() and then
// sample() for each label set.
struct Text {
    std::string out;

    void head(const char* name, const char* type, const char* help) {
        out += "# HELP ";
        out += name;
        out += ' ';
        out += help;
        out += "\n# TYPE ";
        out += name;
        out += ' ';
        out += type;
        out += '\n';
    }
    // labels is appended as given, directly after the name, so the caller supplies the braces, the
    // quotes and any escaping.
    void sample(const char* name, const std::string& value, const std::string& labels = "") {
        out += name;
        out += labels;
        out += ' ';
        out += value;
        out += '\n';
    }
    void one(const char* name, const char* type, const char* help, const std::string& value) {
        head(name, type, help);
        sample(name, value);
    }
    // h.counts holds separate buckets, but the format wants each bucket to include all smaller
    // ones, so below carries a running sum: counts of 3, 2 and 1 are written as 3, 5 and 6. The
    // loop runs to TICK_NBUCKETS inclusive because counts has one slot more than there are bounds,
    // for what exceeds the last bound.
    void histogram(const std::string& name, const char* help, const Histogram& h) {
        head(name.c_str(), "histogram", help);
        uint64_t below = 0;
        for (size_t i = 0; i <= TICK_NBUCKETS; i++) {
            below += h.counts[i];
            // The extra slot has no bound to look up, hence the test before TICK_BUCKETS_NS is
            // indexed.
            const std::string le = i < TICK_NBUCKETS ? seconds(uint64_t(TICK_BUCKETS_NS[i])) : "+Inf";
            sample((name + "_bucket").c_str(), std::to_string(below), "{le=\"" + le + "\"}");
        }
        sample((name + "_sum").c_str(), seconds(h.sumns));
        // After the loop below is the total, so the count always equals the +Inf bucket, as the
        // format requires.
        sample((name + "_count").c_str(), std::to_string(below));
    }
};

std::string num(uint64_t v) { return std::to_string(v); }

}  // namespace

// Counters come from c, and the values read at the moment of the snapshot from g, the log's and
// the visitors' totals included. Metric names and labels are what dashboards and alerts refer to,
// so renaming one breaks them without any error here.
std::string exposition(const Counters& c, const GameGauges& g, const ProcessStats& ps) {
    Text t;
    t.one("maze_players_online", "gauge", "Players bound to a connection.", num(g.online));
    t.head("maze_players_online_by_level", "gauge", "Players bound to a connection, by the level they play.");
    // Levels are numbered from 1: perlevel[0] is written with level="1". An empty room still gets
    // its sample, with the value 0.
    for (size_t i = 0; i < g.perlevel.size(); i++) {
        t.sample("maze_players_online_by_level", num(g.perlevel[i]), "{level=\"" + num(i + 1) + "\"}");
    }
    t.one("maze_visitors_total", "counter", "WebSocket upgrades that bound a player.", num(g.visitors));
    t.one("maze_joins_total", "counter", "Join requests, failed ones included.", num(c.joins));
    t.one("maze_joins_failed_total", "counter",
          "Join requests whose player id never went out: the id drawn was taken, or the connection ended "
          "before the reply was written.",
          num(c.joinsfailed));
    t.one("maze_connections_open", "gauge", "Connections open on the game port: players, joins and others.",
          num(g.connections));
    t.histogram("maze_tick_duration_seconds", "Time from a tick's start to its end.", c.tickduration);
    t.histogram("maze_tick_lateness_seconds", "Time since the previous tick's start beyond the tick interval.",
                c.ticklateness);
    t.one("maze_view_messages_total", "counter", "View messages queued.", num(c.viewmessages));
    t.one("maze_view_bytes_total", "counter", "Bytes of view messages queued, frame headers included.",
          num(c.viewbytes));
    t.one("maze_slow_consumer_drops_total", "counter",
          "Connections closed because their unread output passed the cap.", num(c.slowconsumerdrops));
    t.one("maze_soft_limit_drops_total", "counter",
          "Connections closed because their unread output stayed over the soft cap for a second.",
          num(c.softlimitdrops));
    t.one("maze_output_budget_drops_total", "counter",
          "Connections closed, the furthest behind first, while all unread output together was over budget.",
          num(c.budgetdrops));
    t.one("maze_output_waiting_bytes", "gauge", "Unread output all connections left waiting at the last tick.",
          num(c.outputwaiting));
    t.one("maze_oversized_frame_drops_total", "counter",
          "Connections closed because a frame announced a payload above the cap.", num(c.oversizedframedrops));
    t.one("maze_close_frames_total", "counter", "WebSocket close frames received.", num(c.closeframes));
    t.one("maze_accept_pauses_total", "counter",
          "Times the game port stopped accepting for a while, out of descriptors or memory.", num(c.acceptpauses));
    t.one("maze_keepalive_pings_total", "counter", "Pings sent to WebSockets that had carried no frame for a while.",
          num(c.keepalivepings));
    t.one("maze_log_lines_dropped_total", "counter",
          "Log lines dropped whole because the log's reader did not keep up and the buffer was full.",
          num(g.logdropped));
    t.head("maze_build_info", "gauge", "Always 1: the version and the commit of this binary in its labels.");
    t.sample("maze_build_info", "1",
             std::string("{version=\"") + MAZE_VERSION + "\",commit=\"" + MAZE_COMMIT + "\"}");
    // Outside a world these metrics are absent rather than 0, so a process that plays alone is not
    // mistaken for one whose link is down.
    if (g.world) {
        t.one("maze_world_link_up", "gauge", "1 while the link to the world's Redis is up, else 0.",
              num(g.linkup ? 1 : 0));
        t.one("maze_world_link_losses_total", "counter", "Times the link to the world's Redis was lost.",
              num(c.worldlinklosses));
        t.one("maze_world_processes", "gauge", "Other processes of the world heard from in the last ticks.",
              num(g.peers));
        t.one("maze_world_remote_players", "gauge",
              "Players of other processes in the levels where this process has players.", num(g.remoteplayers));
        t.one("maze_world_published_bytes_total", "counter", "Bytes of presence messages published.",
              num(c.worldpublishedbytes));
        t.one("maze_world_messages_received_total", "counter", "Messages received from the world's Redis.",
              num(c.worldreceived));
        t.one("maze_world_received_bytes_total", "counter", "Bytes of messages received from the world's Redis.",
              num(c.worldreceivedbytes));
        t.one("maze_world_messages_dropped_total", "counter",
              "Messages from the world's Redis refused: malformed, of another campaign or on the wrong channel.",
              num(c.worlddropped));
        t.one("maze_world_command_errors_total", "counter",
              "Commands the world's Redis answered with an error; each fails alone, the link stays.",
              num(c.worldcommanderrors));
    }
    // When the process figures could not be read the whole group is left out, since zeros would
    // pass for real measurements.
    if (ps.ok) {
        t.one("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
              seconds(ps.cpuns));
        t.one("process_max_fds", "gauge", "Maximum number of open file descriptors.", num(ps.maxfds));
        t.one("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", num(ps.virtualbytes));
        t.one("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", num(ps.residentbytes));
        t.one("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
              seconds(ps.startns));
    }
    return t.out;
}
