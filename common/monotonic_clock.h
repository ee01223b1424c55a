// Seconds on the monotonic clock: for deadlines and durations, which must
// not jump when the wall clock is set.
#ifndef VEMO_MONOTONIC_CLOCK_H
#define VEMO_MONOTONIC_CLOCK_H

#include <time.h>

inline double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

#endif
