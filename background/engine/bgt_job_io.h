// File and XML helpers shared by the job, status, manifest and Init XML code:
// reading XML files without network access or entity expansion, looking up
// element and attribute names without regard to case, building a document in
// memory with the text writer (UTF-8, one tab per level), and putting a
// finished file in place so that no reader ever sees half of it.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvcore/korvcore.h"
#include "korvos/korv_copy.h"

// Options of every XML read: no network, no entity substitution, no DTD
// loading, and no libxml2 chatter on stderr (the callers log what failed).
constexpr int kBgtXmlReadOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Sets up libxml2 once for the process; every helper here calls it first.
void BgtXmlInit();

enum class BgtXmlRead {
    Ok,          // *doc holds the document
    Missing,     // no such file
    Unreadable,  // the file exists but could not be read (permissions, I/O)
    Malformed,   // the file was read whole and is not well-formed XML
    NoMemory,    // the parser ran out of memory
};
// Reads and parses a whole file.  Only Malformed says the content itself is bad.
BgtXmlRead BgtReadXmlFile(const char* path, xmlDocPtr* doc);

// True when `node` is an element named `name` (compared without regard to case).
bool BgtXmlNameIs(const xmlNode* node, const char* name);
// The value of the attribute `name` (any case) of `node`; false when absent.
bool BgtXmlAttr(const xmlNode* node, const char* name, std::string* value);
// The text content of `node` (all text below it).
std::string BgtXmlText(const xmlNode* node);
// First child element named `name` (any case), or null.
xmlNode* BgtXmlChild(const xmlNode* node, const char* name);

// Copies `text` into a fixed buffer of `size` bytes.  False (buffer emptied)
// when it does not fit with its terminator: paths and ids are never cut.
bool BgtCopyText(char* buffer, size_t size, const char* text);
// Copies at most size-1 bytes, cutting at a UTF-8 character boundary.
void BgtCopyTextCut(char* buffer, size_t size, const char* text);

// The local date and time as "YYYY-MM-DD hh:mm:ss.ss".
std::string BgtLocalTimeText();

// A document being written into memory by the libxml2 text writer, with a
// declaration with encoding UTF-8 and one tab per level.  Every call records
// a failure; ok() tells whether the whole document was written.
class BgtXmlOut {
public:
    BgtXmlOut();
    ~BgtXmlOut();
    BgtXmlOut(const BgtXmlOut&) = delete;
    BgtXmlOut& operator=(const BgtXmlOut&) = delete;

    bool ok() const { return ok_; }
    xmlTextWriterPtr writer() { return writer_; }

    void Start(const char* name);
    void End();
    void Attr(const char* name, const char* value);
    void Text(const char* text);
    // <name>text</name>
    void Element(const char* name, const char* text);
    // Ends every open element and the document; false when anything failed.
    bool Finish();
    const char* data() const;
    size_t size() const;

    // Records the result of a direct text-writer call.
    void Check(int rc) {
        if (rc < 0) ok_ = false;
    }

private:
    xmlBufferPtr buffer_ = nullptr;
    xmlTextWriterPtr writer_ = nullptr;
    bool ok_ = false;
    bool finished_ = false;
};

// Text made safe for XML output: bytes that are not valid UTF-8, and
// characters XML 1.0 does not allow, become '?'.
std::string BgtXmlSafe(const char* text);

// Writes `data` to `path` through a temporary file in the same folder,
// flushed to its device and renamed over `path`: a reader, or a crash at any
// moment, finds the old file or the new one, never a part.  The temporary is
// named for `owner` when one is given (see BgtWriteTempBeside).
bool BgtReplaceFile(const char* path, const void* data, size_t size, const korvos::file_copy_owner* owner = nullptr);

// Removes temporary files that a writer of `final_path` left behind when it
// was killed mid-write (their process no longer runs).
void BgtRemoveStaleTemps(const char* final_path);

enum class BgtCreate { Done, Exists, Failed };

// Writes a temporary file beside `final_path`, flushed to its device, and
// returns its name ("" on failure).  With an owner it carries the owner's
// tag (".kr-<tag>-<digits>.tmp"), so that the owner's clean-up removes it
// when a crash left it; without, ".<name>.<pid>.<n>.tmp".
std::string BgtWriteTempBeside(const char* final_path, const void* data, size_t size,
                               const korvos::file_copy_owner* owner = nullptr);
// Gives the temporary file the name `path` unless that name exists; on a
// file system without links or the no-replace rename, through a reservation
// that `owner` records (see file_copy_owner).
BgtCreate BgtLinkExclusive(const char* temp_path, const char* path, const korvos::file_copy_owner* owner = nullptr);
