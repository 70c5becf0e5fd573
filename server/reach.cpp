#include "reach.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Every member of a small room is tested: the cells within reach are most of it anyway, and a branch-free
// pass over the flat arrays (the compiler vectorises it) beats visiting cells. The flags, a byte each, are
// packed eight at a time into the bit set by one multiplication.
void scanall(ReachSet& rs, const Reach& reach, const RoomCopy& copy, size_t words) {
    const size_t n = copy.pids.size();
    if (rs.flags.size() < words * 64) rs.flags.resize(words * 64);
    const int32_t* xs = copy.xs.data();
    const int32_t* ys = copy.ys.data();
    uint8_t* flags = rs.flags.data();
    for (size_t i = 0; i < n; i++) flags[i] = reach.holds(uint32_t(xs[i]), uint32_t(ys[i]));
    std::fill(flags + n, flags + words * 64, 0);
    for (size_t w = 0; w < words; w++) {
        uint64_t bits = 0;
        for (size_t b = 0; b < 8; b++) {
            uint64_t eight;
            std::memcpy(&eight, flags + w * 64 + b * 8, 8);
            bits |= ((eight * 0x0102040810204080u) >> 56) << (b * 8);  // byte j's low bit to bit j
        }
        rs.bits[w] = bits;
    }
}

// The members of the block's cells are tested LANES at a time, in the compiler's vector types (GCC and
// clang): plain code that the compiler does not turn into such a pass by itself, for the bits set after it.
constexpr size_t LANES = 4;
static_assert(LANES <= CellFiles::PAD, "a row's last lanes may run into the padding");

void scancells(ReachSet& rs, const Player& receiver, const Reach& reach, const RoomCopy& copy, size_t words) {
    uint64_t* bits = rs.bits.data();
    std::fill(bits, bits + words, 0);
    const CellBlock block = cellblock(receiver, copy);
    using Lanes = uint32_t __attribute__((vector_size(4 * LANES)));
    static_assert(LANES == 4, "the lane numbers below");
    const Lanes lane = {0, 1, 2, 3};
    const uint32_t* xs = copy.cells.x.data();
    const uint32_t* ys = copy.cells.y.data();
    const uint32_t* index = copy.cells.index.data();
    for (int32_t row = block.row0; row <= block.row1; row++) {
        const uint32_t begin = block.begin(copy, row), end = block.end(copy, row);
        // The last lanes may run past the row (into the next row's members, or the padding): the count masks
        // them off, so no loop for a remainder ends with a mispredicted jump.
        for (uint32_t h = begin; h < end; h += LANES) {
            Lanes x, y;
            std::memcpy(&x, xs + h, sizeof x);
            std::memcpy(&y, ys + h, sizeof y);
            const Lanes in = reach.holds(x, y) & (lane + h < end);
            for (size_t j = 0; j < LANES; j++) {
                const uint32_t i = index[h + j];
                bits[i / 64] |= uint64_t(in[j] & 1) << (i % 64);
            }
        }
    }
    addstrays(bits, copy, reach);
}

// In a large room the members within reach are few to a word, and a loop per set bit would mispredict its end
// on nearly every word: this takes four at a time without a branch (writing past the last, which the next
// word overwrites). The top bit keeps the count of trailing zeros defined without a test.
size_t listfour(ReachSet& rs, size_t words) {
    if (rs.near.size() < words * 64 + 4) rs.near.resize(words * 64 + 4);
    uint32_t* near = rs.near.data();
    size_t k = 0;
    for (size_t w = 0; w < words; w++) {
        uint64_t bits = rs.bits[w];
        const uint32_t base = uint32_t(w * 64);
        do {
            for (int j = 0; j < 4; j++) {
                near[k] = base + uint32_t(std::countr_zero(bits | uint64_t(1) << 63));
                k += bits != 0;
                bits &= bits - 1;
            }
        } while (bits != 0);
    }
    return k;
}

const ReachKernels NARROW = {scanall, scancells, listfour};

const ReachKernels* choose() {
    const char* choice = std::getenv("MAZE_SCAN");
    if (choice != nullptr && std::string_view(choice) == "narrow") return &NARROW;
    const ReachKernels* wide = widekernels();
    return wide != nullptr && processorrunswide() ? wide : &NARROW;
}

// Before main: the environment and the processor do not change while the process runs.
const ReachKernels* const KERNELS = choose();

}  // namespace

const ReachKernels& reachkernels() { return *KERNELS; }
const ReachKernels& narrowkernels() { return NARROW; }

void addstrays(uint64_t* bits, const RoomCopy& copy, const Reach& reach) {
    for (const uint32_t i : copy.cells.strays) {
        const uint32_t h = copy.home[i];
        bits[i / 64] |= uint64_t(reach.holds(copy.cells.x[h], copy.cells.y[h])) << (i % 64);
    }
}

void findreach(ReachSet& rs, const Player& receiver, const RoomCopy& copy, size_t self) {
    const size_t words = (copy.pids.size() + 63) / 64;
    if (rs.bits.size() < words) rs.bits.resize(words);
    const Reach reach(receiver);
    if (copy.cells.on) {
        KERNELS->scancells(rs, receiver, reach, copy, words);
    } else {
        KERNELS->scanall(rs, reach, copy, words);
    }
    if (self < copy.pids.size()) rs.bits[self / 64] &= ~(uint64_t(1) << (self % 64));
}

size_t listreach(ReachSet& rs, size_t members) { return KERNELS->list(rs, (members + 63) / 64); }
