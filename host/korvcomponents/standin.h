// Shared machinery of the KorvComponents stand-in: the call record and the
// settings a test gives through the environment (documented in
// include/korvcomponents/korvcomponents.h).
#pragma once

#include <initializer_list>
#include <string>

namespace korvcomponents {

// Appends one line "<thread>\t<call>\t<arg>..." to the file named by
// KORVCOMPONENTS_LOG, then raises the fault KORVCOMPONENTS_FAULT asks for
// when it names this call.
void record(const char* call, std::initializer_list<std::string> arguments = {});

// Integer setting; `fallback` when unset or not a number.
long setting_number(const char* name, long fallback);
// Text setting; empty when unset.
std::string setting_text(const char* name);

}  // namespace korvcomponents
