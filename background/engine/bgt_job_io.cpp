/*
 * Provides the file and XML plumbing for the job code. ReadWholeFile pulls a file into memory, and
 * BgtReadXmlFile parses it into a libxml2 tree; the name, attribute and text lookups then walk
 * that tree. BgtXmlOut builds output in a memory buffer, passing every string through BgtXmlSafe
 * first. BgtReplaceFile writes the result to a synced temporary beside the target and renames it
 * over the target. BgtRemoveStaleTemps later deletes temporaries whose writer process has gone.
 * BgtXmlInit runs once before any parse or write.
 */
#include "bgt_job_io.h"
#include "bgt_xml_chars.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "korvos/korv_files.h"
#include "korvos/korv_process.h"

namespace files = korvos::files;

using korvos::file_copy_owner;
using korvos::file_copy_temporary_name;
using korvos::file_place_new;

namespace {

// Sets *missing only when the open fails with ENOENT or ENOTDIR, so the caller can tell an absent
// file from one it may not read. A directory or device opens but is refused as not regular, and
// *missing stays false.
bool ReadWholeFile(const char* path, std::vector<char>* out, bool* missing) {
    *missing = false;
    int fd = files::open_file(path, files::kRead);
    if (fd < 0) {
        *missing = errno == ENOENT || errno == ENOTDIR;
        return false;
    }
    if (!files::is_regular_file(fd)) {
        files::close_file(fd);
        return false;
    }
    out->clear();
    char chunk[65536];
    for (;;) {
        // Reads in 64 KiB chunks until read_file returns 0. An EINTR retries the same read, and
        // any other error closes the descriptor and gives up.
        int64_t n = files::read_file(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            files::close_file(fd);
            return false;
        }
        if (n == 0) break;
        out->insert(out->end(), chunk, chunk + n);
    }
    files::close_file(fd);
    return true;
}

// Loops because a write may take only part of the data. Each pass advances by the count actually
// written, and an EINTR retries without advancing.
bool WriteAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        int64_t n = files::write_file(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Shared by all threads, so two temporaries of the same file made in one process never get the
// same name.
std::atomic<uint64_t> g_temp_counter{0};

}  // namespace

void BgtXmlInit() {
    // libxml2 sets up its global state on first use; two threads doing that
    // at once race, so it is done once, before any thread parses or writes.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

BgtXmlRead BgtReadXmlFile(const char* path, xmlDocPtr* doc) {
    *doc = nullptr;
    // A null or empty path is reported as Missing, not as an error.
    if (!path || !*path) return BgtXmlRead::Missing;
    std::vector<char> bytes;
    bool missing = false;
    if (!ReadWholeFile(path, &bytes, &missing)) return missing ? BgtXmlRead::Missing : BgtXmlRead::Unreadable;
    // xmlReadMemory takes an int length, so a file above INT32_MAX bytes cannot be handed to it
    // and counts as malformed.
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return BgtXmlRead::Malformed;
    BgtXmlInit();
    // Clearing the last error first means the error read after a failed parse belongs to this
    // parse and not to an earlier one.
    xmlResetLastError();
    // An empty vector's data() may be null, so an empty literal is passed in its place. The path
    // is passed only as the document's URL.
    xmlDocPtr d = xmlReadMemory(bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()), path, nullptr,
                                kBgtXmlReadOptions);
    if (!d) {
        const xmlError* err = xmlGetLastError();
        if (err && err->code == XML_ERR_NO_MEMORY) return BgtXmlRead::NoMemory;
        return BgtXmlRead::Malformed;
    }
    *doc = d;
    return BgtXmlRead::Ok;
}

// strcasecmp compares ASCII letters without case, so "Job", "JOB" and "job" all match. Text,
// comment and other non-element nodes never match.
bool BgtXmlNameIs(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && node->name &&
           strcasecmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

namespace {

// Appends the text below `node`: text and CDATA nodes, and the text of
// elements inside.  References to entities the document declares are
// skipped, never expanded, so a file cannot pull in other files or blow up
// through nested entities.  (The five predefined entities and character
// references are already text when the parser hands over the tree.)
void AppendText(const xmlNode* node, std::string* out) {
    for (; node; node = node->next) {
        switch (node->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                if (node->content) out->append(reinterpret_cast<const char*>(node->content));
                break;
            case XML_ELEMENT_NODE:
                AppendText(node->children, out);
                break;
            default:
                break;
        }
    }
}

}  // namespace

// A null value turns this into a pure presence test. A found attribute's text is rebuilt from its
// child nodes, the same way as element text.
bool BgtXmlAttr(const xmlNode* node, const char* name, std::string* value) {
    if (!node || node->type != XML_ELEMENT_NODE) return false;
    for (const xmlAttr* a = node->properties; a; a = a->next) {
        if (a->name && strcasecmp(reinterpret_cast<const char*>(a->name), name) == 0) {
            if (value) {
                value->clear();
                AppendText(a->children, value);
            }
            return true;
        }
    }
    return false;
}

std::string BgtXmlText(const xmlNode* node) {
    std::string s;
    if (node) AppendText(node->children, &s);
    return s;
}

// Searches direct children only and returns the first match, so nested elements and later
// duplicates are not seen.
xmlNode* BgtXmlChild(const xmlNode* node, const char* name) {
    if (!node) return nullptr;
    for (xmlNode* c = node->children; c; c = c->next)
        if (BgtXmlNameIs(c, name)) return c;
    return nullptr;
}

// Example: size 8 and "abcdefgh" (8 bytes) give false with buffer[0] = 0, because the terminator
// would need a ninth byte. A null text copies as an empty string.
bool BgtCopyText(char* buffer, size_t size, const char* text) {
    if (!buffer || size == 0) return false;
    if (!text) text = "";
    size_t n = strlen(text);
    if (n >= size) {
        buffer[0] = 0;
        return false;
    }
    memcpy(buffer, text, n + 1);
    return true;
}

void BgtCopyTextCut(char* buffer, size_t size, const char* text) {
    if (!buffer || size == 0) return;
    if (!text) text = "";
    size_t n = strlen(text);
    // Example: size 3, with text holding "a" followed by a two-byte character. n starts at 2,
    // which is that character's continuation byte, so it steps back to 1 and only "a" is kept.
    if (n >= size) {
        n = size - 1;
        // Do not leave half of a multi-byte character behind.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    memcpy(buffer, text, n);
    buffer[n] = 0;
}

std::string BgtLocalTimeText() {
    using namespace std::chrono;
    // The nanoseconds are split into whole seconds, which go to local_time, and a remainder, which
    // becomes the centiseconds.
    nanoseconds since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
    seconds whole = floor<seconds>(since_epoch);
    struct tm tm;
    korvos::process::local_time(static_cast<std::time_t>(whole.count()), &tm);
    // Seconds with two decimals; truncate the fraction so that 59.999 never
    // shows as 60.00.
    int centis = static_cast<int>((since_epoch - whole).count() / 10000000);
    char out[64];
    snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%05.2f", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec + centis / 100.0);
    return out;
}

std::string BgtXmlSafe(const char* text) {
    std::string out;
    if (!text) return out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    size_t left = strlen(text);
    out.reserve(left);
    while (left > 0) {
        uint32_t cp = 0;
        // A length of 0 means the bytes at p start no valid UTF-8 sequence. That single byte
        // becomes '?', and the walk moves on by one byte.
        size_t n = BgtUtf8Length(p, left, &cp);
        // A sequence that decodes but names a character XML 1.0 forbids is replaced whole: all n
        // bytes become one '?'.
        if (n == 0 || !BgtXmlCharAllowed(cp)) {
            out.push_back('?');
            n = n ? n : 1;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n;
        left -= n;
    }
    return out;
}

// If the buffer or the writer cannot be made, or any setup call fails, ok_ stays false. Every
// later call then does nothing, and Finish returns false.
BgtXmlOut::BgtXmlOut() {
    BgtXmlInit();
    buffer_ = xmlBufferCreate();
    if (!buffer_) return;
    writer_ = xmlNewTextWriterMemory(buffer_, 0);
    if (!writer_) return;
    ok_ = xmlTextWriterSetIndent(writer_, 1) >= 0 &&
          xmlTextWriterSetIndentString(writer_, BAD_CAST "\t") >= 0 &&
          xmlTextWriterStartDocument(writer_, nullptr, "UTF-8", nullptr) >= 0;
}

BgtXmlOut::~BgtXmlOut() {
    // The writer is freed before the buffer it writes into.
    if (writer_) xmlFreeTextWriter(writer_);
    if (buffer_) xmlBufferFree(buffer_);
}

void BgtXmlOut::Start(const char* name) {
    if (ok_) Check(xmlTextWriterStartElement(writer_, BAD_CAST name));
}

void BgtXmlOut::End() {
    if (ok_) Check(xmlTextWriterEndElement(writer_));
}

void BgtXmlOut::Attr(const char* name, const char* value) {
    // The temporary string from BgtXmlSafe lives until the end of this statement, so its c_str()
    // stays valid for the whole writer call.
    if (ok_) Check(xmlTextWriterWriteAttribute(writer_, BAD_CAST name, BAD_CAST BgtXmlSafe(value).c_str()));
}

void BgtXmlOut::Text(const char* text) {
    if (ok_) Check(xmlTextWriterWriteString(writer_, BAD_CAST BgtXmlSafe(text).c_str()));
}

// Start and End run even when the text is empty, so an empty text gives an element with no
// content.
void BgtXmlOut::Element(const char* name, const char* text) {
    Start(name);
    Text(text);
    End();
}

// finished_ makes a repeat call harmless: the document is ended and flushed only once, and later
// calls just return ok_. The flush makes the buffer hold all the output before data() and size()
// are read.
bool BgtXmlOut::Finish() {
    if (!ok_) return false;
    if (!finished_) {
        finished_ = true;
        Check(xmlTextWriterEndDocument(writer_));
        if (ok_) Check(xmlTextWriterFlush(writer_));
    }
    return ok_;
}

const char* BgtXmlOut::data() const {
    return buffer_ ? reinterpret_cast<const char*>(xmlBufferContent(buffer_)) : "";
}

size_t BgtXmlOut::size() const {
    return buffer_ ? static_cast<size_t>(xmlBufferLength(buffer_)) : 0;
}

std::string BgtWriteTempBeside(const char* final_path, const void* data, size_t size,
                               const file_copy_owner* owner) {
    // folder keeps its trailing slash, so the temporary joins it by plain concatenation. A path
    // with no slash puts the temporary in the current directory.
    std::string path(final_path);
    size_t slash = path.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A leading dot and a ".tmp" end keep the temporary name out of the
    // patterns readers look for ("*.xml", "*.mhl", "*.stat").
    std::string temp;
    char unique[64];
    if (owner) {
        if (!file_copy_temporary_name(owner, unique, sizeof unique)) return std::string();
        temp = folder + unique;
    } else {
        // Example: final path "/a/job.xml", process 42 and counter value 3 give
        // "/a/.job.xml.42.3.tmp". BgtRemoveStaleTemps parses exactly this shape.
        snprintf(unique, sizeof unique, ".%ld.%llu.tmp", korvos::process::id(),
                 static_cast<unsigned long long>(g_temp_counter.fetch_add(1)));
        temp = folder + "." + name + unique;
    }
    int fd = files::open_file(temp.c_str(), files::kWrite | files::kCreateNew, 0644);
    if (fd < 0) return std::string();
    // The data is synced before the close and the rename. This way the new name can only ever
    // point at content that is already on the device.
    bool ok = WriteAll(fd, data, size) && files::sync_file(fd);
    if (!files::close_file(fd)) ok = false;
    // A failed write, sync or close deletes the partial temporary, and the empty return tells
    // callers nothing was written.
    if (!ok) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return std::string();
    }
    return temp;
}

bool BgtReplaceFile(const char* path, const void* data, size_t size, const file_copy_owner* owner) {
    std::string temp = BgtWriteTempBeside(path, data, size, owner);
    if (temp.empty()) return false;
    // std::rename replaces an existing target in one step on POSIX systems. If it fails, the
    // temporary is removed so it does not linger.
    if (std::rename(temp.c_str(), path) != 0) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return false;
    }
    return true;
}

void BgtRemoveStaleTemps(const char* final_path) {
    std::string path(final_path);
    size_t slash = path.find_last_of('/');
    // With no slash in the path, the folder is "." so the directory can still be listed. The
    // prefix is "." + name + ".", matching the names made without an owner.
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    std::string prefix = "." + (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    // An error opening or stepping through the directory just ends the scan. Nothing is reported.
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::string name = it->path().filename().string();
        // The size test requires at least one character between the prefix and ".tmp". This
        // rejects a bare ".<name>..tmp" and names too short to hold both.
        if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0)
            continue;
        // ".<name>.<pid>.<n>.tmp": remove it only when its writer is gone.
        char* end = nullptr;
        long pid = strtol(name.c_str() + prefix.size(), &end, 10);
        // Example: ".job.xml.42.3.tmp" parses as pid 42 and stops at the '.'. Temporaries of this
        // same process are never touched, because they may still be in use.
        if (pid <= 0 || !end || *end != '.' || pid == korvos::process::id()) continue;
        if (!korvos::process::is_gone(pid)) continue;
        std::string full = folder + (folder.back() == '/' ? "" : "/") + name;
        // Only files go (a folder of that name is no temporary of ours).
        std::error_code ignored;
        // symlink_status does not follow links, so a link is judged, and removed, as a link.
        if (std::filesystem::is_directory(std::filesystem::symlink_status(full, ignored))) continue;
        std::filesystem::remove(full, ignored);
    }
}

// Any result of file_place_new other than success or an existing destination counts as Failed.
BgtCreate BgtLinkExclusive(const char* temp_path, const char* path, const file_copy_owner* owner) {
    switch (file_place_new(temp_path, path, owner)) {
        case KR_COPY_OK: return BgtCreate::Done;
        case KR_COPY_DEST_EXISTS: return BgtCreate::Exists;
        default: return BgtCreate::Failed;
    }
}
