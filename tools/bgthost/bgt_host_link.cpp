/*
 * Host side of the link to the background process. Create (as owner) or Attach opens a named
 * shared mapping that holds a BGTSharedRecord, plus the named Start and Done events. A request is
 * written field by field into the record's request block, with the flags stored last under release
 * ordering. Send then sets Start and waits for Done, after which the reply block is read through
 * Reply and turned into JSON by ReplyJson. Write, Send and ReplyJson need a successful Create or
 * Attach first, and Close frees the objects and removes the names only for an owner that was not
 * told to keep them.
 */
#include "bgt_host_link.h"

#include "bgt_link_sync.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bgthost {

namespace {

// Formats into a fixed 256-byte buffer, so a name that would be longer is cut to 255 characters;
// callers pass only fixed patterns with one %s.
std::string Format(const char* pattern, const std::string& link) {
    char text[256];
    snprintf(text, sizeof(text), pattern, link.c_str());
    return text;
}

// Copies at most width bytes. A shorter text gets a terminator and leaves older bytes after it
// untouched. A text of width bytes or more fills the field with no terminator, which FieldText
// reads back by bounding with strnlen.
void PutField(char* field, size_t width, const std::string& text) {
    size_t length = text.size() < width ? text.size() : width;
    memcpy(field, text.data(), length);
    if (length < width) field[length] = 0;
}

}  // namespace

std::string DefaultLinkName() {
    // An empty value counts as unset, so the built-in name is used.
    const char* value = getenv(BGT_LINK_NAME_SETTING);
    return value && *value ? value : BGT_LINK_NAME;
}
std::string DefaultGuardName() {
    const char* value = getenv(BGT_GUARD_NAME_SETTING);
    return value && *value ? value : BGT_GUARD_NAME;
}
// Remove and Create prefix a slash to korvos::object_name of this name to reach the POSIX
// shared-memory name.
std::string MappingName(const std::string& link) { return Format("Local\\ShMem_%s", link); }
std::string StartEventName(const std::string& link) { return Format("ShMem_%s_Start", link); }
std::string DoneEventName(const std::string& link) { return Format("ShMem_%s_Done", link); }

HostLink::~HostLink() { Close(); }

bool HostLink::Create(const std::string& link, size_t size, bool keep) {
    // Close first, so a HostLink can be re-created or switched to another link without leaking the
    // earlier objects.
    Close();
    link_ = link;
    start_name_ = StartEventName(link);
    done_name_ = DoneEventName(link);
    keep_ = keep;
    owner_ = true;
    // The mapping is never smaller than the record, whatever size is asked for.
    if (size < BGT_RECORD_SIZE) size = BGT_RECORD_SIZE;
    mapping_ = new korvos::SharedMemory;
    start_ = new korvos::NamedEvent;
    done_ = new korvos::NamedEvent;
    if (keep) {
        // Make the object here so that the mapping below only opens it: an
        // opener leaves the name in place when it closes.
        std::string posix = "/" + korvos::object_name(MappingName(link).c_str());
        // O_EXCL makes this fail when the object already exists, and that object is then left for
        // the mapping below to open as it stands. fchmod sets 0600 exactly, since the creation
        // mode can be narrowed by the umask.
        int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            bool sized = ftruncate(fd, static_cast<off_t>(size)) == 0;
            ::close(fd);
            // Unlinking on a failed size keeps a zero-length object from staying behind under the
            // name.
            if (!sized) {
                error_ = std::string("cannot size the mapping: ") + strerror(errno);
                shm_unlink(posix.c_str());
                Close();
                return false;
            }
        }
    }
    if (!mapping_->create(MappingName(link).c_str(), size)) {
        error_ = std::string("cannot create the mapping: ") + strerror(mapping_->last_error());
        Close();
        return false;
    }
    // create_or_open reuses events left by an earlier run instead of failing on them.
    if (!start_->create_or_open(StartEventName(link).c_str()) ||
        !done_->create_or_open(DoneEventName(link).c_str())) {
        error_ = std::string("cannot create the events: ") + strerror(errno);
        Close();
        return false;
    }
    // record_ is set only after every step succeeds, so Request and Reply return null after any
    // failure.
    record_ = static_cast<BGTSharedRecord*>(mapping_->data());
    return true;
}

bool HostLink::Attach(const std::string& link) {
    Close();
    link_ = link;
    start_name_ = StartEventName(link);
    done_name_ = DoneEventName(link);
    // A non-owner never removes the names in Close, so detaching leaves the creator's objects in
    // place.
    owner_ = false;
    mapping_ = new korvos::SharedMemory;
    start_ = new korvos::NamedEvent;
    done_ = new korvos::NamedEvent;
    // Only the record's size is mapped, whatever size the creator gave.
    if (!mapping_->open(MappingName(link).c_str(), BGT_RECORD_SIZE)) {
        error_ = std::string("cannot open the mapping: ") + strerror(mapping_->last_error());
        Close();
        return false;
    }
    if (!start_->open(StartEventName(link).c_str()) || !done_->open(DoneEventName(link).c_str())) {
        error_ = "cannot open the events";
        Close();
        return false;
    }
    record_ = static_cast<BGTSharedRecord*>(mapping_->data());
    return true;
}

void HostLink::Close() {
    // Names are removed only by an owner without keep, and only when the mapping had opened.
    if (owner_ && !keep_ && mapping_ && mapping_->is_open()) {
        Remove(link_);
    }
    delete mapping_;
    delete start_;
    delete done_;
    mapping_ = nullptr;
    start_ = nullptr;
    done_ = nullptr;
    record_ = nullptr;
    owner_ = keep_ = false;
}

// Static, so it can clear a kept link's three names without a HostLink; any unlink failure is
// ignored.
void HostLink::Remove(const std::string& link) {
    std::string posix = "/" + korvos::object_name(MappingName(link).c_str());
    shm_unlink(posix.c_str());
    korvos::NamedEvent::remove(StartEventName(link).c_str());
    korvos::NamedEvent::remove(DoneEventName(link).c_str());
}

void HostLink::Write(const struct Request& request) {
    // The command, texts, index and value are plain stores that precede the release store of
    // flags, so a reader that sees the flags with acquire ordering also sees them.
    BGTRequestBlock* block = &record_->request;
    block->command = request.command;
    PutField(block->job_id, BGT_SHM_JOB_ID_LEN, request.job_id);
    PutField(block->extra, BGT_SHM_EXTRA_LEN, request.extra);
    block->job_index = request.job_index;
    PutField(block->message, BGT_SHM_MESSAGE_LEN, request.message);
    block->value = request.value;
    // The flags go last: a request the background process sees marked is complete.
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(block) +
                                                            offsetof(BGTRequestBlock, flags)))
        .store(request.flags, std::memory_order_release);
}

bool HostLink::Send(const struct Request& request, int64_t timeout_ms) {
    // Without a record there is nothing to write, so this fails before any event is touched.
    if (!record_) return false;
    // The loop may take the request as soon as its flags show, before Start.
    BGTLinkNoteSet(start_name_);
    Write(request);
    return Signal(timeout_ms);
}

bool HostLink::Signal(int64_t timeout_ms) {
    // Start is noted here as well as in Send, so a request written by other means is recorded the
    // same way.
    BGTLinkNoteSet(start_name_);
    if (!start_ || !start_->set()) {
        error_ = "cannot set Start";
        return false;
    }
    // Any result other than signaled, whether time-out or wait error, is reported with the same
    // time-out text.
    if (done_->wait(timeout_ms) != korvos::NamedEvent::SIGNALED) {
        error_ = "no Done within the time-out";
        return false;
    }
    // Done is noted only when it actually arrived.
    BGTLinkNoteWaited(done_name_);
    return true;
}

bool HostLink::DonePending() {
    // A zero time-out polls without blocking.
    if (!done_ || done_->wait(0) != korvos::NamedEvent::SIGNALED) return false;
    BGTLinkNoteWaited(done_name_);
    return true;
}

// strnlen stops at the width, so a full field without a terminator reads as exactly width bytes.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char hex[8];
                snprintf(hex, sizeof(hex), "\\u%04x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string ReplyJson(const HostLink& link, bool done) {
    // Both blocks are dereferenced without a check, so the link must be open.
    const BGTRequestBlock* q = link.Request();
    const BGTReplyBlock* r = link.Reply();
    char numbers[512];
    std::string out = "{\"done\": ";
    out += done ? "true" : "false";
    snprintf(numbers, sizeof(numbers), ", \"command\": %u, \"flags\": %u", q->command, q->flags);
    out += numbers;
    out += ", \"message\": " + JsonString(FieldText(q->message, BGT_SHM_MESSAGE_LEN));
    snprintf(numbers, sizeof(numbers), ", \"value\": %d", q->value);
    out += numbers;
    out += ", \"name\": " + JsonString(FieldText(r->name, BGT_SHM_NAME_LEN));
    out += ", \"construct_uuid\": " + JsonString(FieldText(r->construct_uuid, BGT_SHM_UUID_LEN));
    out += ", \"destination\": " + JsonString(FieldText(r->destination, BGT_SHM_DESTINATION_LEN));
    out += ", \"job_id\": " + JsonString(FieldText(r->job_id, BGT_SHM_JOB_ID_LEN));
    // %.17g prints enough digits for the double to read back as the same value; the unsigned long
    // long locals match %llu whatever the field types are.
    double progress = r->progress;
    unsigned long long timestamp = r->timestamp, bytes = r->bytes_to_copy;
    snprintf(numbers, sizeof(numbers),
             ", \"pending_jobs\": %u, \"thread_records\": %u, \"state\": %u, \"progress\": %.17g"
             ", \"timestamp\": %llu, \"job_type\": %u, \"bytes_to_copy\": %llu}",
             r->pending_jobs, r->thread_records, r->state, progress, timestamp, r->job_type, bytes);
    out += numbers;
    return out;
}

}  // namespace bgthost
