// The two LED-wall meshes of the stage tests, as OBJ text.
#pragma once

#include <string>

// The flat wall: a 4 x 3 rectangle from (-2, 0, -5) to (2, 3, -5), its
// picture 64 x 48 with u along x and v along y.
std::string flat_wall_obj();
// The curved wall: an arc of radius 5 about the y axis from -60 to +60
// degrees (0 straight ahead, -z), 0 to 3 high, in 12 flat segments, its
// picture 96 x 48 with u along the arc and v up.
std::string curved_wall_obj();
