// Holds a process mutex for one scope, also when the scope is left by an
// exception.
#pragma once

#include "korvcore/korvcore.h"

class BGTHold {
public:
    explicit BGTHold(mp_mutex m) : m_(m) { mp_get_mutex(m_); }
    ~BGTHold() { mp_release_mutex(m_); }
    BGTHold(const BGTHold&) = delete;
    BGTHold& operator=(const BGTHold&) = delete;

private:
    mp_mutex m_;
};
