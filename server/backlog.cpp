/*
 * Judges slow connections from byte counts alone: whether one is too far behind, where its next
 * view goes, and how many must go to meet the budget. The caller keeps the tick counts and the
 * list.
 */
#include "backlog.h"

#include <algorithm>

#include "state.h"

Backlog judgebacklog(size_t backlog, uint32_t* overticks) {
    if (backlog > OUTPUT_CAP) return Backlog::OverCap;
    if (backlog <= OUTPUT_SOFT_CAP) {
        *overticks = 0;
        return Backlog::Keep;
    }
    // This tick is one more over the soft cap; the count saturates rather than wraps.
    if (*overticks < OUTPUT_SOFT_TICKS) ++*overticks;
    return *overticks >= OUTPUT_SOFT_TICKS ? Backlog::OverSoft : Backlog::Keep;
}

Fit fitview(size_t others, size_t backlog, size_t tail, size_t framelen, size_t budget) {
    if (others + backlog + framelen <= budget) return Fit::Queue;
    // tail <= backlog keeps the unsigned subtraction from wrapping. With budget 100, others 50,
    // backlog 40, tail 30 and framelen 35, queueing needs 125 but replacing only 95.
    if (tail > 0 && tail <= backlog && others + backlog - tail + framelen <= budget) return Fit::Replace;
    return Fit::Skip;
}

size_t overbudget(std::vector<Waiting>& waiting, size_t total, size_t budget) {
    if (total <= budget) return 0;
    std::sort(waiting.begin(), waiting.end(), [](const Waiting& a, const Waiting& b) {
        return a.bytes != b.bytes ? a.bytes > b.bytes : a.slot < b.slot;
    });
    size_t k = 0;
    while (k < waiting.size() && total > budget) total -= std::min(total, waiting[k++].bytes);
    return k;
}
