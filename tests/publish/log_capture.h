// The process log as the publishing tests read it: the real LogLine writes to
// a temporary log file, and these read its messages back without their time
// stamps.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> TestLogLines();
void ClearTestLog();
