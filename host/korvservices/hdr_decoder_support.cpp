// The host's list of colour spaces with their chromaticities.  Ids are the
// host's: 1 is the default of a new node, 4 the CIE XYZ space that a
// Radiance file in XYZE form declares.
#include <cstddef>

#include "kpx/korvservices.h"

namespace {

struct ColourSpace {
    int id;
    const char* label;
    bool has_chromaticities;
    float xy[8];  // red x y, green x y, blue x y, white x y
};

const ColourSpace kColourSpaces[] = {
    {0, "Raw", false, {0, 0, 0, 0, 0, 0, 0, 0}},
    {1, "Rec.709", true, {0.640f, 0.330f, 0.300f, 0.600f, 0.150f, 0.060f, 0.3127f, 0.3290f}},
    {2, "Rec.2020", true, {0.708f, 0.292f, 0.170f, 0.797f, 0.131f, 0.046f, 0.3127f, 0.3290f}},
    {3, "DCI-P3", true, {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.314f, 0.351f}},
    {4, "CIE XYZ", true, {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.33333f, 0.33333f}},
    {5, "ACES AP0", true, {0.7347f, 0.2653f, 0.0f, 1.0f, 0.0001f, -0.0770f, 0.32168f, 0.33767f}},
    {6, "ACES AP1", true, {0.713f, 0.293f, 0.165f, 0.830f, 0.128f, 0.044f, 0.32168f, 0.33767f}},
    {7, "Display P3", true, {0.680f, 0.320f, 0.265f, 0.690f, 0.150f, 0.060f, 0.3127f, 0.3290f}},
};
constexpr int kCount = static_cast<int>(sizeof kColourSpaces / sizeof kColourSpaces[0]);

}  // namespace

int cspace_get_count() { return kCount; }

int cspace_get_label_from_index(int index, int* id, const char** label) {
    if (index < 0 || index >= kCount) return -1;
    if (id) *id = kColourSpaces[index].id;
    if (label) *label = kColourSpaces[index].label;
    return 0;
}

bool cspace_get_chromaticities_from_id(int id, float* xy8) {
    for (const ColourSpace& space : kColourSpaces) {
        if (space.id != id) continue;
        if (!space.has_chromaticities) return false;
        if (xy8)
            for (int i = 0; i < 8; ++i) xy8[i] = space.xy[i];
        return true;
    }
    return false;
}
