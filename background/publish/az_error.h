// The result of every blob-storage call.
#pragma once

#include <string>

class RequestObj;

// A default one is success.
class az_error {
public:
    virtual ~az_error() = default;
    // code: stored, and failed set, when not null, not empty and not "0".
    void Set(const char* code, const char* message, const char* explanation);
    static az_error FromResponse(RequestObj& request, int expected_status);
    // Logs the error: "Error: %s", then "Msg: %s" and "Expl: %s" when set.
    void Print() const;

    std::string message;
    std::string explanation;
    std::string code;
    bool failed = false;
};
