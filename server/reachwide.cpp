// The reach scans sixteen members at a time, on processors with 512-bit vectors (AVX-512F and BW for the
// scans, VBMI2 too for the list; recent AMD EPYC and Intel Xeon). reach.cpp chooses them once at start where
// the processor runs all three, unless MAZE_SCAN=narrow is set.
//
// What they gain over the four-lane kernels, on a Xeon that has them (CPU time of one tick of the release
// build, medians of five runs of each, in turn): 2,000 players in the first room 4.1 ms against 5.1 ms,
// 10,000 spread over the campaign 7.6 ms against 10.4 ms. Measured with
//     scripts/bench-tick.sh                       (BM_TickCrowded/2000, BM_TickSpread/10000)
//     MAZE_SCAN=narrow scripts/bench-tick.sh
// On a processor without them both commands run the four-lane kernels.
#include "reach.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#include <algorithm>
#include <cstring>

// Only these functions are compiled for the wider instructions, so the rest of the server runs anywhere.
#define MAZE_SCAN_TARGET __attribute__((target("avx512f,avx512bw,popcnt")))
#define MAZE_LIST_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt")))

namespace {

constexpr size_t WIDE = 16;  // 32-bit lanes to a vector
static_assert(WIDE <= CellFiles::PAD, "a row's last lanes may run into the padding");

// Reach::holds for sixteen members: a bit each in the mask, cleared unless it is set in `in` too.
struct WideReach {
    __m512i left, bottom, span;
};
MAZE_SCAN_TARGET inline WideReach widereach(const Reach& reach) {
    return {_mm512_set1_epi32(int32_t(reach.left)), _mm512_set1_epi32(int32_t(reach.bottom)),
            _mm512_set1_epi32(int32_t(Reach::SPAN))};
}
MAZE_SCAN_TARGET inline __mmask16 holds(__mmask16 in, __m512i x, __m512i y, const WideReach& reach) {
    in = _mm512_mask_cmple_epu32_mask(in, _mm512_sub_epi32(x, reach.left), reach.span);
    return _mm512_mask_cmple_epu32_mask(in, _mm512_sub_epi32(y, reach.bottom), reach.span);
}

// A row's members within reach are packed into rs.found by one compress per sixteen, with no branch on where
// anyone stands, and only they set their bits. The compress writes a whole vector past the last entry: the
// buffer keeps room for that.
MAZE_SCAN_TARGET void scancells(ReachSet& rs, const Player& receiver, const Reach& reach, const RoomCopy& copy,
                                size_t words) {
    uint64_t* bits = rs.bits.data();
    std::fill(bits, bits + words, 0);
    if (rs.found.size() < copy.pids.size() + WIDE) rs.found.resize(copy.pids.size() + WIDE);
    uint32_t* found = rs.found.data();
    const CellBlock block = cellblock(receiver, copy);
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const WideReach wide = widereach(reach);
    const uint32_t* xs = copy.cells.x.data();
    const uint32_t* ys = copy.cells.y.data();
    const uint32_t* index = copy.cells.index.data();
    size_t k = 0;
    for (int32_t row = block.row0; row <= block.row1; row++) {
        const uint32_t begin = block.begin(copy, row), end = block.end(copy, row);
        for (uint32_t h = begin; h < end; h += WIDE) {
            // The lanes past the row's end are masked off by the count.
            const __mmask16 live = _mm512_cmplt_epu32_mask(lane, _mm512_set1_epi32(int32_t(end - h)));
            const __mmask16 in = holds(live, _mm512_loadu_si512(xs + h), _mm512_loadu_si512(ys + h), wide);
            _mm512_storeu_si512(found + k, _mm512_maskz_compress_epi32(in, _mm512_loadu_si512(index + h)));
            k += size_t(_mm_popcnt_u32(_cvtmask16_u32(in)));
        }
    }
    for (size_t j = 0; j < k; j++) bits[found[j] / 64] |= uint64_t(1) << (found[j] % 64);
    addstrays(bits, copy, reach);
}

// Every member of a small room: a vector's comparison gives sixteen bits of the set at once. The loads past
// the last member are masked off, so they read nothing; the set's bits from there on are cleared.
MAZE_SCAN_TARGET void scanall(ReachSet& rs, const Reach& reach, const RoomCopy& copy, size_t words) {
    const size_t n = copy.pids.size();
    const WideReach wide = widereach(reach);
    const int32_t* xs = copy.xs.data();
    const int32_t* ys = copy.ys.data();
    auto* sixteens = reinterpret_cast<unsigned char*>(rs.bits.data());
    size_t at = 0;
    for (; at < n; at += 16) {
        const size_t rest = n - at;
        const __mmask16 live = _cvtu32_mask16(rest >= 16 ? 0xffffu : (1u << rest) - 1);
        const __m512i x = _mm512_maskz_loadu_epi32(live, xs + at), y = _mm512_maskz_loadu_epi32(live, ys + at);
        const uint16_t bits = uint16_t(_cvtmask16_u32(holds(live, x, y, wide)));
        std::memcpy(sixteens + at / 8, &bits, sizeof bits);  // the words are little-endian on these processors
    }
    std::fill(sixteens + at / 8, sixteens + words * 8, 0);
}

// Sixteen byte positions in a word as indices, at out.
MAZE_LIST_TARGET inline void putsixteen(uint32_t* out, __m128i positions, __m512i base) {
    _mm512_storeu_si512(out, _mm512_add_epi32(_mm512_maskz_cvtepu8_epi32(0xffff, positions), base));
}

// The list is read off each word of the set by one compress of its 64 bits into the byte positions of those
// set, widened sixteen at a time. It writes whole vectors past the last entry: rs.near keeps room for that.
MAZE_LIST_TARGET size_t list(ReachSet& rs, size_t words) {
    if (rs.near.size() < words * 64 + 64) rs.near.resize(words * 64 + 64);
    uint32_t* near = rs.near.data();
    alignas(64) static constexpr uint8_t BYTES[64] = {
        0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
        22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
        44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
    const __m512i positions = _mm512_load_si512(BYTES);
    size_t k = 0;
    for (size_t w = 0; w < words; w++) {
        const uint64_t bits = rs.bits[w];
        const __m512i packed = _mm512_maskz_compress_epi8(_cvtu64_mask64(bits), positions);
        const __m512i base = _mm512_set1_epi32(int32_t(w * 64));
        putsixteen(near + k, _mm512_maskz_extracti32x4_epi32(0xf, packed, 0), base);
        const size_t count = size_t(_mm_popcnt_u64(bits));
        if (count > 16) [[unlikely]] {  // a crowd: rare where the room is large
            putsixteen(near + k + 16, _mm512_maskz_extracti32x4_epi32(0xf, packed, 1), base);
            putsixteen(near + k + 32, _mm512_maskz_extracti32x4_epi32(0xf, packed, 2), base);
            putsixteen(near + k + 48, _mm512_maskz_extracti32x4_epi32(0xf, packed, 3), base);
        }
        k += count;
    }
    return k;
}

const ReachKernels WIDEKERNELS = {scanall, scancells, list};

}  // namespace

const ReachKernels* widekernels() { return &WIDEKERNELS; }

bool processorrunswide() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("popcnt");
}

#else

const ReachKernels* widekernels() { return nullptr; }
bool processorrunswide() { return false; }

#endif
