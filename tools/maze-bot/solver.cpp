#include "solver.h"

#include <array>
#include <cstdlib>

#include "cell.h"

namespace {
struct Dir {
    int dx, dy;
    uint8_t bit;   // passage of a cell in this direction
    uint8_t back;  // the passage the neighbour needs towards us
    char key;
};
constexpr std::array<Dir, 4> DIRS{{{0, 1, CELL_UP, CELL_DOWN, 'u'},
                                   {1, 0, CELL_RIGHT, CELL_LEFT, 'r'},
                                   {0, -1, CELL_DOWN, CELL_UP, 'd'},
                                   {-1, 0, CELL_LEFT, CELL_RIGHT, 'l'}}};

bool inmap(int x, int y) { return x >= 0 && y >= 0 && x < MAP_SIDE && y < MAP_SIDE; }
int at(int x, int y) { return y * MAP_SIDE + x; }

char release(char key) { return char(key - 'a' + 'A'); }

// Does the window centred on (x, y) contradict what the map holds? Counts the cells it confirms.
bool fits(const Solver& s, const View& v, int x, int y, int* agree) {
    *agree = 0;
    for (int j = 0; j < VIEW_SIDE; j++) {
        for (int i = 0; i < VIEW_SIDE; i++) {
            const int mx = x + i - 3, my = y + j - 3;
            if (!inmap(mx, my)) return false;
            const int8_t known = s.map[size_t(at(mx, my))];
            if (known < 0) continue;
            if (known != int8_t(v.cells[j * VIEW_SIDE + i])) return false;
            ++*agree;
        }
    }
    return true;
}

void remember(Solver& s, const View& v) {
    for (int j = 0; j < VIEW_SIDE; j++) {
        for (int i = 0; i < VIEW_SIDE; i++) {
            const int mx = s.cx + i - 3, my = s.cy + j - 3;
            if (inmap(mx, my)) s.map[size_t(at(mx, my))] = int8_t(v.cells[j * VIEW_SIDE + i]);
        }
    }
}

// Moving from cell a to its neighbour b is allowed when b has the passage facing a: that is the server's
// whole rule, so the bot uses no other.
bool canenter(const Solver& s, int bx, int by, const Dir& d) {
    if (!inmap(bx, by)) return false;
    const int8_t c = s.map[size_t(at(bx, by))];
    return c >= 0 && (uint8_t(c) & d.back);
}

// Breadth-first search from the own cell to the exit, or, while the exit is unseen, to the nearest cell
// with a passage into unseen cells. Returns the first direction of the path, or -1.
int plan(Solver& s) {
    std::vector<int8_t>& from = s.from;  // direction index that reached the cell
    std::vector<int>& queue = s.queue;
    from.assign(size_t(MAP_SIDE * MAP_SIDE), -1);
    queue.clear();
    const int start = at(s.cx, s.cy);
    from[size_t(start)] = 4;
    queue.push_back(start);
    int goal = -1;
    int frontier = -1;
    for (size_t q = 0; q < queue.size(); q++) {
        const int c = queue[q];
        const int x = c % MAP_SIDE, y = c / MAP_SIDE;
        const uint8_t cell = uint8_t(s.map[size_t(c)]);
        if (cell & CELL_EXIT) {
            goal = c;
            break;
        }
        for (int k = 0; k < 4; k++) {
            const Dir& d = DIRS[size_t(k)];
            const int nx = x + d.dx, ny = y + d.dy;
            if (!inmap(nx, ny)) continue;
            if (s.map[size_t(at(nx, ny))] < 0) {
                if (frontier < 0 && (cell & d.bit) && c != start) frontier = c;
                continue;
            }
            if (from[size_t(at(nx, ny))] >= 0 || !canenter(s, nx, ny, d)) continue;
            from[size_t(at(nx, ny))] = int8_t(k);
            queue.push_back(at(nx, ny));
        }
    }
    if (goal < 0) goal = frontier;
    if (goal < 0 || goal == start) return -1;
    // Walk back to the cell next to the start.
    int c = goal, k = -1;
    while (c != start) {
        k = from[size_t(c)];
        c = at(c % MAP_SIDE - DIRS[size_t(k)].dx, c / MAP_SIDE - DIRS[size_t(k)].dy);
    }
    return k;
}

// A change of own position by at most half a cell, which the 250 per tick of the nominal step keeps to:
// the own record only shows the position inside the cell, so a border crossing shows as a jump by nearly
// a whole cell the other way.
int crossing(int before, int after) {
    int d = after - before;
    if (d >= 500) d -= 1000;
    if (d < -500) d += 1000;
    const int t = before + d;
    return t < 0 ? -1 : t >= 1000 ? 1 : 0;
}
}  // namespace

std::string solverreset(Solver& s) {
    std::string out;
    if (s.key) out += release(s.key);
    const uint32_t noplan = s.noplan, stalls = s.stalls, resyncs = s.resyncs;
    s = Solver{};
    s.noplan = noplan, s.stalls = stalls, s.resyncs = resyncs;
    return out;
}

int solvercell(const Solver& s, int x, int y) {
    if (s.map.empty() || !inmap(x, y)) return -1;
    return s.map[size_t(at(x, y))];
}

std::string solverstep(Solver& s, const View& v) {
    std::string out;
    const int nx = v.own.x - 3000, ny = v.own.y - 3000;
    const bool looped = v.own.flags & 1;
    if (!s.placed) {
        s.map.assign(size_t(MAP_SIDE * MAP_SIDE), -1);
        s.placed = true;
        s.cx = s.spawnx = MAP_ORIGIN;
        s.cy = s.spawny = MAP_ORIGIN;
        s.looped = looped;
    } else if (looped && !s.looped) {
        // First exit visit: the server put us back on the spawn point and stopped us. This message's
        // window is still centred on the exit, so it is not remembered.
        s.looped = true;
        s.cx = s.spawnx, s.cy = s.spawny;
        s.inx = nx, s.iny = ny;
        s.key = 0;
        s.still = 0;
        return out;
    } else {
        int x = s.cx + crossing(s.inx, nx), y = s.cy + crossing(s.iny, ny);
        int agree = 0;
        if (!fits(s, v, x, y, &agree)) {
            // A late tick carried us further than half a cell: find where the window does fit, nearest
            // to the tracked cell first. With nowhere to fit, the map is wrong and starts over.
            ++s.resyncs;
            int best = -1, bx = x, by = y;
            for (int r = 1; r <= 3 && best < 0; r++) {
                for (int dy = -r; dy <= r; dy++) {
                    for (int dx = -r; dx <= r; dx++) {
                        if (std::abs(dx) != r && std::abs(dy) != r) continue;
                        if (fits(s, v, x + dx, y + dy, &agree) && agree > best) best = agree, bx = x + dx, by = y + dy;
                    }
                }
            }
            if (best < 0) s.map.assign(size_t(MAP_SIDE * MAP_SIDE), -1);
            x = bx, y = by;
        }
        s.still = (x == s.cx && y == s.cy) ? s.still + 1 : 0;
        s.cx = x, s.cy = y;
    }
    s.inx = nx, s.iny = ny;
    remember(s, v);

    if (s.key) {
        const bool arrived = s.cx == s.tx && s.cy == s.ty;
        const bool stalled = s.still >= STALL_MESSAGES;
        if (s.still > 0 && !stalled) return out;  // still on the way across the cell
        if (stalled) ++s.stalls;
        // Arrived, stalled, or carried past the target by a long step: plan afresh from here.
        const int k = plan(s);
        if (arrived && k >= 0 && DIRS[size_t(k)].key == s.key) {
            s.tx = s.cx + DIRS[size_t(k)].dx, s.ty = s.cy + DIRS[size_t(k)].dy;
            return out;  // straight on: keep the key down
        }
        out += release(s.key);
        s.key = 0;
        s.still = 0;
    }
    if (!s.key) {
        const int k = plan(s);
        if (k < 0) {
            ++s.noplan;
            return out;
        }
        const Dir& d = DIRS[size_t(k)];
        s.key = d.key;
        s.tx = s.cx + d.dx, s.ty = s.cy + d.dy;
        s.still = 0;
        out += d.key;
    }
    return out;
}
