// The LED-wall meshes of the stage tests (see wall_meshes.h).
#include "wall_meshes.h"

#include <cmath>
#include <sstream>

namespace {
constexpr double kPi = 3.14159265358979323846;
}  // namespace

std::string flat_wall_obj() {
    // The corners run counter-clockwise seen from +z and share one normal; their texture corners
    // put u along x and v along y.
    return "# flat wall\nv -2 0 -5\nv 2 0 -5\nv 2 3 -5\nv -2 3 -5\n"
           "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\nf 1/1/1 2/2/1 3/3/1 4/4/1\n";
}

std::string curved_wall_obj() {
    std::ostringstream out;
    // 17 significant digits write each double so it reads back exactly.
    out.precision(17);
    const int segments = 12;
    for (int i = 0; i <= segments; ++i) {
        const double a = (-60.0 + 120.0 * i / segments) * kPi / 180.0;
        out << "v " << 5 * std::sin(a) << " 0 " << -5 * std::cos(a) << "\n";
        out << "v " << 5 * std::sin(a) << " 3 " << -5 * std::cos(a) << "\n";
        // Each edge adds two vertices and two texture coordinates in the same order, so vertex and
        // texture indices match.
        out << "vt " << double(i) / segments << " 0\nvt " << double(i) / segments << " 1\n";
    }
    for (int i = 0; i < segments; ++i) {
        // Edge i has vertices 2i+1 (bottom) and 2i+2 (top); for i = 0 the face is 1, 3, 4, 2.
        const int b = 2 * i + 1;  // bottom of this edge, 1-based
        out << "f " << b << "/" << b << " " << b + 2 << "/" << b + 2 << " " << b + 3 << "/" << b + 3 << " " << b + 1
            << "/" << b + 1 << "\n";
    }
    return out.str();
}
