/*
 * Writes a transfer manifest for the files copied into a destination folder, in ASC MHL v2 or v1
 * form, and formats checksum and version names for it. WriteMhlFile checks its input and picks the
 * writer. WriteV2 drops files without a digest and builds the XML in memory. Then, under
 * g_history_mutex, it reads the folder's ascmhl chain, numbers the new generation above every one
 * the chain or the folder knows, places a temporary copy under the first free numbered name and
 * appends the manifest's C4 id to the chain. WriteV1 writes one list beside the files, adding a
 * "_N" suffix when the name stamped to the second is taken.
 */
#include "bgt_mhl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "bgt_job_io.h"
#include "bgt_log.h"
#include "korvcore/korvcore.h"
#include "korvos/korv_process.h"

namespace {

using korvos::file_copy_owner;

// Written into each manifest's creator info: v2 puts the version in the tool element's attribute,
// and v1 joins both into one text with " v" between them.
constexpr const char* kToolName = "KORVANE Product Suite";
constexpr const char* kToolVersion = "9.8";
constexpr const char* kChainName = "ascmhl_chain.xml";

// Every new manifest generation is numbered, written and entered in its
// chain under this lock, so two jobs finishing into the same destination
// never take the same number.
std::mutex g_history_mutex;

// Formats a Unix time as UTC. The result is empty when the conversion fails, or when strftime
// finds the 64-byte buffer too small and returns 0.
std::string UtcText(int64_t t, const char* format) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (!korvos::process::utc_time(tt, &tm)) return std::string();
    char out[64];
    size_t n = strftime(out, sizeof out, format, &tm);
    return std::string(out, n);
}

// The text after the last '/' of the folder ('\' is an ordinary character
// of a name here).
const char* FolderName(const char* folder) {
    // Example: "/dst/Card01" gives "Card01"; a folder ending in '/' gives an empty name, and one
    // without '/' is returned whole.
    const char* name = folder;
    for (const char* p = folder; *p; ++p)
        if (*p == '/') name = p + 1;
    return name;
}

// Lowers only the hex letters A to F, which is enough for checksum text: the MD5 text from
// BGTChecksumText is upper case, and v2 digests are written lower case.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Element name of a v2 digest; null for any other type, which makes WriteV2 leave the file out.
const char* DigestElementV2(int32_t type) {
    switch (type) {
        case CHECKSUM_MD5: return "md5";
        case CHECKSUM_SHA1: return "sha1";
        case CHECKSUM_XXH64: return "xxh64";
        default: return nullptr;
    }
}

// Same as v2 except for xxHash64; a null here makes BuildV1 write an empty null element instead.
const char* DigestElementV1(int32_t type) {
    switch (type) {
        case CHECKSUM_MD5: return "md5";
        case CHECKSUM_SHA1: return "sha1";
        case CHECKSUM_XXH64: return "xxhash64be";
        default: return nullptr;
    }
}

std::string HostName() {
    char name[256] = {0};
    // Empty when the name cannot be read or is empty; BuildV2 then writes "unknown", and BuildV1
    // leaves the element out.
    if (kr_computername(name, sizeof name) && name[0]) return name;
    return std::string();
}

// The modification date of one listed file, in the form `format` selects (v2 passes 2, v1 passes
// 1); empty when it cannot be read, and the caller then omits it.
std::string ModDate(const char* folder, const std::string& relative, int format) {
    std::string path = std::string(folder) + "/" + relative;
    char out[64] = {0};
    if (!file_get_mod_date_str(path.c_str(), out, sizeof out, format)) return std::string();
    return out;
}

// One entry of an ASC MHL chain file.
struct ChainEntry {
    long long sequence = 0;
    std::string path;
    std::string c4;
};

// The generation number at the start of a manifest's file name, or 0.
long long GenerationOf(const char* name) {
    // Only the last path component counts. Examples: "0007_Card01_x.mhl" gives 7, "Card01_x.mhl"
    // gives 0 (no leading digit), "12x.mhl" gives 0 (the digits are not followed by '_'), and
    // "0000_a.mhl" gives 0.
    const char* base = FolderName(name);
    char* end = nullptr;
    if (base[0] < '0' || base[0] > '9') return 0;
    long long n = strtoll(base, &end, 10);
    return end && *end == '_' && n > 0 ? n : 0;
}

// Reads the chain file of a history folder.  False when it exists but cannot
// be read as a chain: the history is then left alone.
bool ReadChain(const std::string& chain_path, std::vector<ChainEntry>* entries) {
    entries->clear();
    xmlDocPtr doc = nullptr;
    BgtXmlRead r = BgtReadXmlFile(chain_path.c_str(), &doc);
    // A missing chain is an empty history, not an error.
    if (r == BgtXmlRead::Missing) return true;
    if (r != BgtXmlRead::Ok) return false;
    xmlNode* root = xmlDocGetRootElement(doc);
    // A root other than ascmhldirectory makes the chain unreadable; once the read has succeeded,
    // the document is freed before returning.
    bool ok = BgtXmlNameIs(root, "ascmhldirectory");
    for (xmlNode* n = root ? root->children : nullptr; ok && n; n = n->next) {
        if (!BgtXmlNameIs(n, "hashlist")) continue;
        ChainEntry e;
        std::string seq;
        if (BgtXmlAttr(n, "sequencenr", &seq)) e.sequence = strtoll(seq.c_str(), nullptr, 10);
        e.path = BgtXmlText(BgtXmlChild(n, "path"));
        e.c4 = BgtXmlText(BgtXmlChild(n, "c4"));
        // An entry without a path or c4 marks the chain unreadable and stops the loop, so WriteV2
        // adds nothing rather than rewrite a damaged chain.
        if (e.path.empty() || e.c4.empty()) ok = false;
        entries->push_back(e);
    }
    xmlFreeDoc(doc);
    return ok;
}

// Rebuilds the whole chain from `entries` and replaces the file in one call, so the entries read
// earlier are written back together with the new one.
bool WriteChain(const std::string& chain_path, const std::vector<ChainEntry>& entries, const file_copy_owner* owner) {
    BgtXmlOut out;
    out.Start("ascmhldirectory");
    out.Attr("xmlns", "urn:ASC:MHL:DIRECTORY:v2.0");
    for (const ChainEntry& e : entries) {
        out.Start("hashlist");
        out.Attr("sequencenr", std::to_string(e.sequence).c_str());
        out.Element("path", e.path.c_str());
        out.Element("c4", e.c4.c_str());
        out.End();
    }
    out.End();
    return out.Finish() && BgtReplaceFile(chain_path.c_str(), out.data(), out.size(), owner);
}

// `entries` holds only files with a v2 digest, so DigestElementV2 never gives null here. The hash
// date is the job's start and the creation date its end.
bool BuildV2(BgtXmlOut& out, const char* folder, const std::string& hash_date, const std::string& creation_date,
             const std::vector<const BGTMhlEntry*>& entries) {
    out.Start("hashlist");
    out.Attr("version", "2.0");
    out.Attr("xmlns", "urn:ASC:MHL:v2.0");
    out.Start("creatorinfo");
    out.Element("creationdate", creation_date.c_str());
    // The format requires a host name; an unknown one is written as such.
    std::string host = HostName();
    out.Element("hostname", host.empty() ? "unknown" : host.c_str());
    out.Start("tool");
    out.Attr("version", kToolVersion);
    out.Text(kToolName);
    out.End();
    out.End();  // creatorinfo
    out.Start("processinfo");
    out.Element("process", "transfer");
    out.Start("ignore");
    out.Element("pattern", ".DS_Store");
    out.Element("pattern", "ascmhl");
    out.Element("pattern", "ascmhl/");
    out.End();
    out.End();  // processinfo
    out.Start("hashes");
    for (const BGTMhlEntry* e : entries) {
        out.Start("hash");
        out.Start("path");
        out.Attr("size", std::to_string(e->size).c_str());
        std::string mod = ModDate(folder, e->relative_path, 2);
        if (!mod.empty()) out.Attr("lastmodificationdate", mod.c_str());
        out.Text(e->relative_path.c_str());
        out.End();
        out.Start(DigestElementV2(e->checksum_type));
        out.Attr("action", "original");
        out.Attr("hashdate", hash_date.c_str());
        out.Text(Lower(e->checksum).c_str());
        out.End();
        out.End();  // hash
    }
    out.End();  // hashes
    out.End();  // hashlist
    return out.Finish();
}

// Unlike v2, every entry is listed: one without a usable digest gets an empty null element.
bool BuildV1(BgtXmlOut& out, const char* folder, const std::string& hash_date, const std::string& finish_date,
             const BGTMhlEntry* entries, size_t count) {
    out.Start("hashlist");
    out.Attr("version", "1.0");
    out.Start("creatorinfo");
    std::string host = HostName();
    if (!host.empty()) out.Element("hostname", host.c_str());
    out.Element("tool", (std::string(kToolName) + " v" + kToolVersion).c_str());
    out.Element("startdate", hash_date.c_str());
    out.Element("finishdate", finish_date.c_str());
    out.End();  // creatorinfo
    for (size_t i = 0; i < count; ++i) {
        const BGTMhlEntry& e = entries[i];
        out.Start("hash");
        out.Element("file", e.relative_path.c_str());
        out.Element("size", std::to_string(e.size).c_str());
        std::string mod = ModDate(folder, e.relative_path, 1);
        if (!mod.empty()) out.Element("lastmodificationdate", mod.c_str());
        const char* element = e.checksum.empty() ? nullptr : DigestElementV1(e.checksum_type);
        if (element) {
            out.Element(element, e.checksum.c_str());
        } else {
            out.Start("null");
            out.End();
        }
        out.Element("hashdate", hash_date.c_str());
        out.End();  // hash
    }
    out.End();  // hashlist
    return out.Finish();
}

bool WriteV2(const char* folder, int64_t start, int64_t now, const BGTMhlEntry* entries, size_t count,
             const file_copy_owner* owner, std::string* written) {
    // The format has no "no digest" record: such files are left out.
    std::vector<const BGTMhlEntry*> listed;
    for (size_t i = 0; i < count; ++i) {
        if (DigestElementV2(entries[i].checksum_type) && !entries[i].checksum.empty())
            listed.push_back(&entries[i]);
        else
            LogLine("File without checksum left out of ASC MHL manifest: %s", entries[i].relative_path.c_str());
    }
    // When no file has a digest there is no manifest, and the history folder is not even made.
    if (listed.empty()) return false;

    std::string history = std::string(folder) + "/ascmhl";
    if (!file_ensure_directory(history.c_str(), nullptr, nullptr)) return false;

    BgtXmlOut out;
    if (!BuildV2(out, folder, UtcText(start, "%Y-%m-%dT%H:%M:%S+00:00"), UtcText(now, "%Y-%m-%dT%H:%M:%S+00:00"),
                 listed)) {
        LogLine("Failed to write MHL file into %s", folder);
        return false;
    }

    // Held from reading the chain until it is written back; being a std::mutex, it orders only the
    // jobs within this process.
    std::lock_guard<std::mutex> lock(g_history_mutex);
    std::string chain_path = history + "/" + kChainName;
    std::vector<ChainEntry> chain;
    if (!ReadChain(chain_path, &chain)) {
        LogLine("ASC MHL chain file cannot be read, no manifest added: %s", chain_path.c_str());
        return false;
    }
    // The new generation continues the history: after every generation the
    // chain names and every manifest already in the folder.  The chain's
    // sequence numbers stay a continuous count.
    long long last_sequence = 0;
    // Example: chain sequences 1 to 3 naming generations 0001 to 0003, plus a stray 0005 manifest
    // in the folder. The search starts from 5, the first name tried is 0006, and the chain entry
    // gets sequence 4.
    long long generation = 0;
    for (const ChainEntry& e : chain) {
        if (e.sequence > last_sequence) last_sequence = e.sequence;
        long long g = GenerationOf(e.path.c_str());
        if (g > generation) generation = g;
    }
    if (last_sequence > generation) generation = last_sequence;
    if (dir_list* files = flist_findfiles(history.c_str(), "*.mhl", false, 0)) {
        for (int i = 0; i < files->count; ++i) {
            long long g = GenerationOf(files->files[i]);
            if (g > generation) generation = g;
        }
        flist_delete(files);
    }

    // The manifest is written once to a temporary file in the history folder, then offered under
    // successive numbered names.
    std::string temp = BgtWriteTempBeside((history + "/manifest").c_str(), out.data(), out.size(), owner);
    if (temp.empty()) {
        LogLine("Failed to write MHL file into %s", history.c_str());
        return false;
    }
    char path[BGT_MHL_PATH_MAX];
    bool placed = false;
    // Exists moves on to the next number. Failed, a name too long for BGT_MHL_PATH_MAX or a
    // generation past INT32_MAX ends the search, and so do 1000 taken numbers.
    for (int attempt = 0; attempt < 1000 && !placed; ++attempt) {
        ++generation;
        if (generation > INT32_MAX ||
            !MakeMhlFileName(path, sizeof path, folder, start, MHL_V2, static_cast<int>(generation)))
            break;
        BgtCreate r = BgtLinkExclusive(temp.c_str(), path, owner);
        if (r == BgtCreate::Done) placed = true;
        if (r == BgtCreate::Failed) break;
    }
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    if (!placed) {
        LogLine("Failed to write MHL file into %s", history.c_str());
        return false;
    }

    ChainEntry added;
    added.sequence = last_sequence + 1;
    added.path = FolderName(path);
    // The C4 id is computed from the same bytes that were placed, so the chain names exactly this
    // generation's content.
    added.c4 = BGTC4Id(out.data(), out.size());
    chain.push_back(added);
    if (!WriteChain(chain_path, chain, owner)) {
        // A generation the chain does not name is no part of the history:
        // it goes, and the next attempt adds it again.
        std::filesystem::remove(path, ignored);
        LogLine("Failed to write ASC MHL chain file: %s", chain_path.c_str());
        return false;
    }
    LogLine("Created v%d.0 MHL file: %s", 2, path);
    if (written) *written = path;
    return true;
}

bool WriteV1(const char* folder, int64_t start, int64_t now, const BGTMhlEntry* entries, size_t count,
             const file_copy_owner* owner, std::string* written) {
    char path[BGT_MHL_PATH_MAX];
    // Named after the finish time, not the start.
    if (!MakeMhlFileName(path, sizeof path, folder, now, MHL_V1)) {
        LogLine("MHL file name too long for folder %s", folder);
        return false;
    }
    BgtXmlOut out;
    if (!BuildV1(out, folder, UtcText(start, "%Y-%m-%dT%H:%M:%SZ"), UtcText(now, "%Y-%m-%dT%H:%M:%SZ"), entries,
                 count)) {
        LogLine("Failed to write MHL file: %s", path);
        return false;
    }
    // The name carries the time to the second only: another job into this
    // folder may have ended in the same second.  Its list stays; this one
    // takes the first free name with "_2", "_3", ... before ".mhl".
    std::string temp = BgtWriteTempBeside(path, out.data(), out.size(), owner);
    if (temp.empty()) {
        LogLine("Failed to write MHL file: %s", path);
        return false;
    }
    // A name from MakeMhlFileName always ends in ".mhl", so cutting four characters is valid.
    const std::string plain(path, strlen(path) - 4);  // without ".mhl"
    std::string name = path;
    BgtCreate r = BgtCreate::Failed;
    // The first pass tries the plain name, and each taken name moves on to the next suffix. When
    // every tried name is taken, or a suffixed name grows too long, r stays Exists and the failure
    // branch below runs.
    for (int n = 2; n <= 1000; ++n) {
        r = BgtLinkExclusive(temp.c_str(), name.c_str(), owner);
        if (r != BgtCreate::Exists) break;
        name = plain + "_" + std::to_string(n) + ".mhl";
        if (name.size() >= BGT_MHL_PATH_MAX) break;
    }
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    if (r != BgtCreate::Done) {
        LogLine("Failed to write MHL file: %s", name.c_str());
        return false;
    }
    LogLine("Created v%d.0 MHL file: %s", 1, name.c_str());
    if (written) *written = name;
    return true;
}

}  // namespace

const char* ChecksumTypeName(int32_t type) {
    switch (type) {
        case CHECKSUM_MD5: return "MD5";
        case CHECKSUM_SHA1: return "SHA1";
        case CHECKSUM_XXH64: return "xxHash64";
        default: return "None";
    }
}

const char* MhlVersionName(int32_t version) {
    switch (version) {
        case MHL_V1: return "v1.0";
        case MHL_V2: return "v2.0";
        default: return "None";
    }
}

// MD5 is written byte by byte in upper case, SHA1 as five 32-bit words of eight lower-case digits
// (40 characters), and xxHash64 as 16 lower-case digits. Any other type gives an empty text.
// Example: MD5 bytes 0x0A 0xFF start the text with "0AFF".
std::string BGTChecksumText(const BGTChecksumRecord& record) {
    char out[64] = {0};
    switch (record.type) {
        case CHECKSUM_MD5: {
            const unsigned char* b = reinterpret_cast<const unsigned char*>(record.md5);
            for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02X", b[i]);
            break;
        }
        case CHECKSUM_SHA1:
            snprintf(out, sizeof out, "%08x%08x%08x%08x%08x", record.sha1[0], record.sha1[1], record.sha1[2],
                     record.sha1[3], record.sha1[4]);
            break;
        case CHECKSUM_XXH64:
            snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(record.xxh64));
            break;
        default: break;
    }
    return out;
}

// Clears `out` first, so any failure leaves an empty text. Example: folder "/dst/Card01", v2 and
// generation 7 give "/dst/Card01/ascmhl/0007_Card01_<date>_<HHMMSS>.mhl"; %04d pads to four
// digits, and wider numbers lengthen the name.
bool MakeMhlFileName(char* out, size_t size, const char* folder, int64_t time, int version, int generation) {
    if (!out || size == 0) return false;
    out[0] = 0;
    if (!folder) return false;
    std::string date = UtcText(time, "%Y-%m-%d");
    std::string clock = UtcText(time, "%H%M%S");
    const char* name = FolderName(folder);
    int n;
    if (version == MHL_V2)
        n = snprintf(out, size, "%s/ascmhl/%04d_%s_%s_%s.mhl", folder, generation, name, date.c_str(), clock.c_str());
    else if (version == MHL_V1)
        n = snprintf(out, size, "%s/%s_%s_%s.mhl", folder, name, date.c_str(), clock.c_str());
    else
        return false;
    // Fails when the text was cut short by `size`, or when it reaches BGT_MHL_PATH_MAX even though
    // `out` is larger.
    if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) >= BGT_MHL_PATH_MAX) {
        out[0] = 0;
        return false;
    }
    return true;
}

bool WriteMhlFile(const char* folder, int64_t start_time, const BGTMhlEntry* entries, size_t count, int version,
                  const file_copy_owner* owner, std::string* written) {
    // Refuses an unknown version, a null or empty entry list, and a null or empty folder; the
    // folder is created when it is missing.
    if (version < MHL_V1 || version > MHL_V2 || !entries || count == 0 || !folder || !*folder) return false;
    if (!file_ensure_directory(folder, nullptr, nullptr)) return false;
    int64_t now = static_cast<int64_t>(time(nullptr));
    // A start time of 0 means the job started now.
    int64_t start = start_time ? start_time : now;
    return version == MHL_V2 ? WriteV2(folder, start, now, entries, count, owner, written)
                             : WriteV1(folder, start, now, entries, count, owner, written);
}
