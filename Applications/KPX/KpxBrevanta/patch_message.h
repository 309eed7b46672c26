// The text of one calibration-server message: attributes written as a name,
// "=", and a value in double quotes.  One group gives the patch; two groups
// (a second "red=" after the first "cy=") give the background, then the
// patch.
#pragma once

#include <cstddef>

struct PatchGroup {
    int red = -1, green = -1, blue = -1;  // 0 to 255; -1 when not found
    double x = -1, y = -1, cx = -1, cy = -1;  // fractions of the frame; -1 when not found
};

struct PatchMessage {
    bool has_patch = false;       // the patch group has red, green, x, y, cx and cy
    bool has_background = false;  // a background group with red and green
    PatchGroup patch, background;
};

// Reads a message text of `length` bytes (it need not be terminated; bytes
// after a NUL are ignored).  Values that are missing, not numbers or not
// finite stay -1.
PatchMessage parse_patch_message(const char* text, size_t length);
