// Which members of a room copy are within reach of a receiver: the one test of reach, the scans that apply it
// to every member of a small room or to the members filed in the cells near the receiver in a large one, and
// the list of those found. The scans come in kernels of two widths, chosen once at start: four members at a
// time here (reach.cpp), sixteen with 512-bit vectors (reachwide.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "roomcopy.h"
#include "state.h"

// Scratch memory of the scans, kept from message to message so that a tick allocates nothing once warm.
struct ReachSet {
    std::vector<uint64_t> bits;   // a bit per member: within reach of the receiver
    std::vector<uint8_t> flags;   // the same a byte per member, while a small room is scanned
    std::vector<uint32_t> near;   // the same as indices, for a large room's few
    std::vector<uint32_t> found;  // a large room's members within reach in the order they were found
};

// The reach of a receiver: a member at (x, y) is within it when |x - x0| <= REACH and |y - y0| <= REACH,
// tested as one unsigned comparison per axis of the distance from the reach's left and bottom edges.
// Positions lie below 65536 cells, so the wrapping differences are the true ones.
struct Reach {
    static constexpr uint32_t SPAN = 2 * REACH;
    uint32_t left, bottom;  // x0 - REACH and y0 - REACH, wrapping

    explicit Reach(const Player& receiver)
        : left(uint32_t(receiver.pos.x) - uint32_t(REACH)), bottom(uint32_t(receiver.pos.y) - uint32_t(REACH)) {}

    // For one member (uint32_t: 0 or 1), or for lanes of the compiler's vector types (-1 or 0 in each). The
    // 512-bit kernels make the same two comparisons with their own instructions: the compiler turns vector
    // types into scalar code in a function compiled without those instructions, as this one is, before it
    // inlines it.
    template <class Lanes>
    auto holds(Lanes x, Lanes y) const {
        return (x - left <= SPAN) & (y - bottom <= SPAN);
    }
};

// The members of copy within reach of receiver, as bits in rs.bits (words of 64, those past the last member
// clear); never the receiver itself, at index self (or none when self is the number of members).
void findreach(ReachSet& rs, const Player& receiver, const RoomCopy& copy, size_t self);

// The members in rs.bits as indices, ascending, into rs.near; returns how many. For a large room's few: a
// small room's set is mostly full, and a loop over its bits predicts well.
size_t listreach(ReachSet& rs, size_t members);

// For the kernels of both widths.

// Adds to bits the strays of a large room within reach: those further off than the block reaches (a late tick
// moves them several cells), tested one by one.
void addstrays(uint64_t* bits, const RoomCopy& copy, const Reach& reach);

// The scans of one width.
struct ReachKernels {
    // Every member of a small room; words is the number of words of the set.
    void (*scanall)(ReachSet& rs, const Reach& reach, const RoomCopy& copy, size_t words);
    // The members of a large room in the receiver's block of cells, and the strays.
    void (*scancells)(ReachSet& rs, const Player& receiver, const Reach& reach, const RoomCopy& copy, size_t words);
    // listreach(), writing past the last index: rs.near keeps room for that.
    size_t (*list)(ReachSet& rs, size_t words);
};

// The 512-bit kernels where this build has them (x86-64 with GCC or clang; null elsewhere), whatever the
// processor; and whether the processor runs them (AVX-512F, BW and VBMI2). Their scans need only F and BW.
const ReachKernels* widekernels();
bool processorrunswide();

// The kernels in use: the wide ones where the processor runs them, unless MAZE_SCAN=narrow is set in the
// environment; else the narrow ones. Chosen once, when the process starts.
const ReachKernels& reachkernels();
const ReachKernels& narrowkernels();
