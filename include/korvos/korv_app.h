// Operating-system facilities of the application's launcher.
#pragma once

#include <string>

#include "korvos/korv_os.h"

namespace korvos {

// The full path of the running program.  False when it cannot be read or
// does not fit in a path of the platform's greatest length.
KORVOS_API bool running_program_path(std::string& path);

}  // namespace korvos
