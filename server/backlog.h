// What the tick does with a connection's unread output: the limits of state.h (OUTPUT_CAP, OUTPUT_SOFT_CAP
// with OUTPUT_SOFT_TICKS, OUTPUT_BUDGET) as pure decisions, so that a table of cases can test them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The judgement of one connection, made when the tick comes to it and before its message is added.
enum class Backlog {
    Keep,      // within the limits (or over the soft cap for fewer ticks than it may be)
    OverCap,   // more than OUTPUT_CAP waiting: it has stopped reading
    OverSoft,  // more than OUTPUT_SOFT_CAP waiting at OUTPUT_SOFT_TICKS ticks in a row: it is not catching up
};

// backlog: the bytes waiting now. overticks: the connection's count of ticks in a row that found it over the
// soft cap; updated here (back to 0 at or under it).
Backlog judgebacklog(size_t backlog, uint32_t* overticks);

// What becomes of a view for a connection that is behind (backlog bytes waiting, more than 0), when others bytes
// wait on all the other connections: queued behind what waits while all of it together stays within budget;
// else, when the newest view queued before (tail bytes at the end of its output, not started; 0 for none) can
// give way to it within budget, in its place, as the newest state is what a late client needs; else left
// unsent this tick. Bytes partly written are never touched, so every frame on the wire stays whole.
enum class Fit { Queue, Replace, Skip };
Fit fitview(size_t others, size_t backlog, size_t tail, size_t framelen, size_t budget);

// A connection with output waiting after its message of this tick was added; slot is the caller's, to find it.
struct Waiting {
    size_t bytes;
    size_t slot;
    uint32_t ticks = 0;  // ticks in a row the tick found output waiting on it
};

// When all of them together (total, the sum of their bytes) are over budget: how many must go for the rest to
// fit. Reorders waiting so that those come first, the most waiting first (on a tie the lower slot, so that
// the choice is the same every time). The furthest behind are the least likely to catch up, and each of them
// frees the most. 0, with waiting untouched, when total is within budget.
size_t overbudget(std::vector<Waiting>& waiting, size_t total, size_t budget);
