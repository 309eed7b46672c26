/*
 * Fills and logs az_error results. Set decides whether a call failed from its code text.
 * FromResponse turns a request's response header into an error against the expected status. Print
 * logs the fields, keeping only their printable ASCII.
 */
#include "az_error.h"

#include <cstdio>
#include <cstring>

#include "bgt_log.h"
#include "request_obj.h"

namespace {

// Keeps only bytes 0x20 to 0x7E, so control bytes and every byte of a multi-byte UTF-8 character
// are dropped, not replaced.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s)
        if (c >= 0x20 && c <= 0x7E) out += static_cast<char>(c);
    return out;
}

}  // namespace

void az_error::Set(const char* c, const char* m, const char* e) {
    // A code of "0" counts as no code, so it clears failed just as null or empty does; message and
    // explanation are replaced on every call.
    if (c && *c && std::strcmp(c, "0") != 0) {
        code = c;
        failed = true;
    } else {
        code.clear();
        failed = false;
    }
    message = m ? m : "";
    explanation = e ? e : "";
}

az_error az_error::FromResponse(RequestObj& request, int expected) {
    az_error err;
    if (request.header.data && request.header.length && request.header.status != 0) {
        // A status equal to the expected one returns the default error, which means success; the
        // header data becomes the message.
        if (request.header.status != expected)
            err.Set(std::to_string(request.header.status).c_str(), request.header.data, nullptr);
        return err;
    }
    char msg[96];
    std::snprintf(msg, sizeof msg, "Expected response code <%i> but got nothing!", expected);
    err.Set("NoResponseCode", msg, nullptr);
    return err;
}

void az_error::Print() const {
    LogLine("Error: %s", printable(code).c_str());
    std::string m = printable(message), e = printable(explanation);
    if (!m.empty()) LogLine("Msg: %s", m.c_str());
    if (!e.empty()) LogLine("Expl: %s", e.c_str());
}
