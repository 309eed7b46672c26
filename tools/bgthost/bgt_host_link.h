// The host's side of the link to the background process: the shared record
// in named shared memory and the Start and Done events.  Used by the bgthost
// tool, the link tests and the link benchmark.
#pragma once

#include <cstdint>
#include <string>

#include "bgt_protocol.h"
#include "korvos/korv_os.h"

namespace bgthost {

// The link name: the setting KORV_BGT_LINK_NAME when set, else "BGTMemShare".
std::string DefaultLinkName();
// The background process's single-instance guard: the setting
// KORV_BGT_GUARD_NAME when set, else the process's own name for it.
std::string DefaultGuardName();
// Object names formed from a link name.
std::string MappingName(const std::string& link);
std::string StartEventName(const std::string& link);
std::string DoneEventName(const std::string& link);

// One request of the host.  Texts longer than their field are cut; a text
// that fills its field exactly is written without a terminator.
struct Request {
    uint32_t command = 0;
    uint32_t flags = BGT_FLAG_FROM_HOST;
    std::string job_id;
    std::string extra;
    int32_t job_index = 0;
    std::string message;
    int32_t value = 0;
};

class HostLink {
public:
    HostLink() = default;
    ~HostLink();
    HostLink(const HostLink&) = delete;
    HostLink& operator=(const HostLink&) = delete;

    // Creates the mapping (private to this user, `size` bytes, at least the
    // record) and the two events.  With `keep` the objects outlive this
    // object and this process (until Remove); otherwise they are removed
    // when it closes.  Error text in Error().
    bool Create(const std::string& link, size_t size = BGT_RECORD_SIZE, bool keep = false);
    // Opens the objects another bgthost created.
    bool Attach(const std::string& link);
    void Close();
    // Removes the names of a link's objects.
    static void Remove(const std::string& link);

    // Writes a request (flags last), sets Start and waits at most
    // `timeout_ms` for Done.  False on time-out.
    bool Send(const Request& request, int64_t timeout_ms);
    // Writes a request without announcing it.
    void Write(const Request& request);
    // Sets Start and waits for Done (for a request written by other means).
    bool Signal(int64_t timeout_ms);
    // True when Done is already set (consumes it).
    bool DonePending();

    BGTRequestBlock* Request() const { return record_ ? &record_->request : nullptr; }
    BGTReplyBlock* Reply() const { return record_ ? &record_->reply : nullptr; }
    const std::string& Error() const { return error_; }

private:
    korvos::SharedMemory* mapping_ = nullptr;
    korvos::NamedEvent* start_ = nullptr;
    korvos::NamedEvent* done_ = nullptr;
    BGTSharedRecord* record_ = nullptr;
    bool keep_ = false;
    bool owner_ = false;
    std::string link_;
    std::string start_name_;
    std::string done_name_;
    std::string error_;
};

// A text field read within its width.
std::string FieldText(const char* field, size_t width);
// The reply half and the request's message and value as one JSON object.
std::string ReplyJson(const HostLink& link, bool done);
// A JSON string literal.
std::string JsonString(const std::string& text);

}  // namespace bgthost
