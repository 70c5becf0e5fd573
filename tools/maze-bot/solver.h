// How a bot plays one level from its view messages alone: it keeps a map of the cells it has seen, tracks
// its own cell by the cell-border crossings of its own record, plans by breadth-first search and steers
// one axis at a time. Absolute maze coordinates are never sent, so the map has its own origin: the cell
// where the bot was spawned sits in the middle of a grid large enough for the biggest maze either way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto.h"

constexpr int MAP_SIDE = 96;  // twice the largest maze (40) plus the window's reach, with room to spare
constexpr int MAP_ORIGIN = MAP_SIDE / 2;
constexpr int STALL_MESSAGES = 12;  // a cell takes 4 ticks to cross; 12 without progress means a wrong plan

struct Solver {
    std::vector<int8_t> map;  // MAP_SIDE^2 cell bytes; -1 = not seen yet
    std::vector<int8_t> from;  // planning scratch, kept to spare an allocation per plan
    std::vector<int> queue;
    bool placed{};            // a view message of this level has been seen
    bool looped{};
    int cx{}, cy{};           // own cell in map coordinates
    int inx{}, iny{};         // own position inside the cell, thousandths
    int spawnx{}, spawny{};
    char key{};               // direction key held down (lower case), 0 = none
    int tx{}, ty{};           // the neighbouring cell the held key leads to
    int still{};              // messages without a change of cell while a key is held
    // Counters for the report: plans that met no target, held keys that led nowhere, and times the
    // window did not fit the map at the tracked cell.
    uint32_t noplan{}, stalls{}, resyncs{};
};

// Back to the state before the first message of a level (a new maze: the map is cleared). Returns the
// release of a key still held, which the server would otherwise keep applying in the next level.
std::string solverreset(Solver& s);

// One view message in, the command letters to send out (each goes in its own frame), in order.
std::string solverstep(Solver& s, const View& v);

// Map access for tests and reports: the cell byte at map coordinates, -1 when not seen.
int solvercell(const Solver& s, int x, int y);
