// Frame mapping of the deinterlacer: which source frame each field of an
// output frame shows, how many frames a clip has afterwards and at what
// rate, and the line offsets of the two passes of de-interlacing.
//
// Integer division truncates and remainders take the sign of the dividend
// (C++ semantics), so frames before the start map the way the host expects.
#pragma once

#include <cmath>

namespace deinterlace {

enum Mode {
    MODE_INTERLACE = 0,   // two frames woven into one: 1 per 2
    MODE_DEINTERLACE = 1, // one frame split into two: 2 per 1
    MODE_PULLDOWN = 2,    // 3:2 pulldown added: 5 per 4
    MODE_REMOVE = 3,      // 3:2 pulldown removed: 4 per 5
    MODE_24_TO_25 = 4,    // one frame in 24 repeated: 25 per 24
    MODE_25_TO_24 = 5,    // one frame in 25 dropped: 24 per 25
};

inline double rate_factor(int mode) {
    switch (mode) {
    case MODE_INTERLACE: return 0.5;
    case MODE_DEINTERLACE: return 2.0;
    case MODE_PULLDOWN: return 1.25;
    case MODE_REMOVE: return 0.8;
    case MODE_24_TO_25: return 1.0416666666666667;
    case MODE_25_TO_24: return 0.96;
    default: return 1.0;
    }
}

// The source frame shown by `field` (0 or 1) of output frame t (truncated),
// with the cadence shifted by `offset` frames.
inline int map_source_frame(double t, int mode, int offset, int field) {
    const int f = static_cast<int>(t);
    const int a = offset, b = field;
    switch (mode) {
    case MODE_INTERLACE:
        return 2 * f + b;
    case MODE_DEINTERLACE:
        return f / 2;
    case MODE_PULLDOWN: {
        const int e = (f + a) % 5, c = 2 * b + 1;
        const int s = 4 * (f / 5 + (e < a)) + e - (e >= c);
        return a >= 2 ? s - a + 1 : s;
    }
    case MODE_REMOVE: {
        const int e = (f + a) % 4, c = 2 * b + 1;
        return 5 * (f / 4 + (e < a)) + e + (e >= c) - a;
    }
    case MODE_24_TO_25: {
        const int e = (f + a) % 25, d = b == 1 ? 18 : 6;
        const int s = 24 * (f / 25 + (e < a)) + e - (e >= d);
        return a >= 2 ? s - a + 1 : s;
    }
    case MODE_25_TO_24: {
        const int e = (f + a) % 24, d = b == 1 ? 18 : 6;
        return 25 * (f / 24 + (e < a)) + e + (e >= d) - a;
    }
    default:
        return f;
    }
}

// The frame count of a clip of n source frames after the conversion.
inline int output_frame_count(int n, int mode) {
    switch (mode) {
    case MODE_INTERLACE: return n / 2;
    case MODE_DEINTERLACE: return 2 * n;
    case MODE_PULLDOWN: return 5 * (n / 4) + n % 4 + (n % 4 > 1);
    case MODE_REMOVE: return 4 * (n / 5) + n % 5;
    case MODE_24_TO_25: return 25 * (n / 24) + n % 24 + (n % 24 > 10);
    case MODE_25_TO_24: return 24 * (n / 25) + n % 25;
    default: return n;
    }
}

// De-interlacing draws one frame twice; the line offsets (y1 for the pass of
// the upper field's lines, y2 for the lower field's) shift one copy by a line
// so that one field's lines fill the other's.  Which field is kept alternates
// with the parity of the output frame.
inline void line_offsets(double t, bool upper_first, bool flipped, int* y1, int* y2) {
    const long rounded = std::lround(t);
    const int p = static_cast<int>(((rounded % 2) + 2) % 2);
    if (!flipped && upper_first) {
        *y1 = p;
        *y2 = p - 1;
    } else if (!flipped) {
        *y1 = 1 - p;
        *y2 = -p;
    } else if (upper_first) {
        *y1 = -p;
        *y2 = 1 - p;
    } else {
        *y1 = p - 1;
        *y2 = p;
    }
}

}  // namespace deinterlace
