// Render-cache synchronisation: the file table sync.xml, the comparison of the
// cache folder with the container, and the uploads.
#include "render_sync.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <libxml/xmlwriter.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unordered_set>
#include <vector>
#include <deque>
#include <unordered_map>

#include "azure_api.h"
#include "bgt_log.h"
#include "content_digest.h"
#include "upload_pipeline.h"

namespace {

using korvos::files::file_get_stamp;
using korvos::files::file_stamp;

const char* const kSyncFile = "sync.xml";
// Beside sync.xml while files are being uploaded: one line for every file
// whose blob was committed, so that a run cut short (the process killed)
// loses none of them.  Folded into sync.xml by the next run and removed once
// sync.xml holds the records.
const char* const kSyncJournal = "sync.xml.journal";
const char* const kSyncTemp = "sync.xml.tmp";
const char* const kFailedRun = "Error encountered. Not all files might be transferred successfully.";
const char* const kResumeLater =
    "You can resume the uploads by updating your publication from the Publish dialog, or use the Render Queue dialog";

// The part of a path or blob name after its last '/', the platform's one
// separator (a backslash is an ordinary byte of a file name here).
std::string file_part(const std::string& path) {
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

bool name_is(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && strcasecmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

std::string attribute(xmlNode* node, const char* name) {
    xmlChar* v = xmlGetProp(node, BAD_CAST name);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

// A file name as the folder gives it: one name, no folder part.  A record
// naming anything else never matches a file of the folder.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name.size() < sizeof(ft_entry{}.name) && name != "." && name != ".." &&
           name.find('/') == std::string::npos;
}

// True when `text` is valid UTF-8 and `allowed` holds for each of its
// characters (code points).
template <class Allowed>
bool every_char(const std::string& text, Allowed allowed) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        uint32_t cp = 0;
        const int n = Utf8CharLength(p, left, &cp);
        if (n == 0 || !allowed(cp)) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Whether a name can stand as an attribute value of sync.xml as it is: valid
// UTF-8 of characters that XML allows, without control characters (a tab or
// line break would come back changed by the attribute value normalisation).
bool xml_safe_name(const std::string& name) {
    return every_char(name, [](uint32_t cp) {
        return !(cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF);
    });
}

// Why the storage cannot hold a file of this name, or null when it can.  It
// takes only blob names of valid UTF-8 and fails every request for any other
// with a 500.  A name holding a character that XML cannot carry (a control
// character other than tab, line feed and carriage return; U+FFFE, U+FFFF)
// is stored, but then every listing of the container fails, and with it
// every later run.
const char* unstorable_name(const std::string& name) {
    if (!IsValidUtf8(name)) return "File name is not valid UTF-8";
    if (!every_char(name, [](uint32_t cp) {
            return !((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xFFFE || cp == 0xFFFF);
        }))
        return "File name holds a character that the storage cannot list";
    return nullptr;
}

// A name that XML cannot hold is kept percent-encoded in the attribute
// "rawname" of the name element; "filename" then holds a readable form
// with every byte that XML cannot hold as '?'.  Files without "rawname"
// (all those written before) are read from "filename" as ever.
const char* const kRawNameAttr = "rawname";

std::string readable_name(const std::string& name) {
    std::string out;
    for (unsigned char c : name) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out;
}

void set_stored_name(xmlNode* name_element, const std::string& name) {
    if (xml_safe_name(name)) {
        xmlSetProp(name_element, BAD_CAST "filename", BAD_CAST name.c_str());
        xmlUnsetProp(name_element, BAD_CAST kRawNameAttr);
    } else {
        xmlSetProp(name_element, BAD_CAST "filename", BAD_CAST readable_name(name).c_str());
        xmlSetProp(name_element, BAD_CAST kRawNameAttr, BAD_CAST url_encode(name.c_str()).c_str());
    }
}

// The file name a name element records.
std::string stored_name(xmlNode* name_element) {
    xmlChar* raw = xmlGetProp(name_element, BAD_CAST kRawNameAttr);
    if (raw) {
        std::string name = url_decode(reinterpret_cast<const char*>(raw));
        xmlFree(raw);
        return name;
    }
    return attribute(name_element, "filename");
}

ft_entry make_entry(const std::string& name, uint64_t modified, int64_t size) {
    ft_entry e{};
    std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
    e.modified = modified;
    e.size = size;
    return e;
}

// The entry of a file as the folder holds it now.
ft_entry scanned_entry(const std::string& name, const file_stamp& s) {
    ft_entry e = make_entry(name, s.modified, s.size);
    e.identified = 1;
    e.changed = s.changed;
    e.device = s.device;
    e.inode = s.inode;
    return e;
}

// Whether `now` (an entry of the folder) is the file as `recorded` describes
// it by its stamps.  Size and modification time alone do not tell: a rewrite
// in place that sets the old time again, or a copy with the old time put in
// its place, keeps both.  Its change time or identity tell.
bool same_state(const ft_entry& recorded, const ft_entry& now) {
    return recorded.identified && now.identified && recorded.size == now.size &&
           recorded.modified == now.modified && recorded.changed == now.changed &&
           recorded.device == now.device && recorded.inode == now.inode;
}

// Whether the file at `path` is still as `entry` (of the folder listing)
// describes it.
bool unchanged_since_listing(const std::string& path, const ft_entry& entry) {
    file_stamp now;
    return file_get_stamp(path.c_str(), &now) && same_state(entry, scanned_entry(entry.name, now));
}

SyncFileChange record_of(const ft_entry& e) {
    SyncFileChange c{e.name, e.modified, e.size, false};
    c.identified = e.identified != 0;
    c.changed = e.changed;
    c.device = e.device;
    c.inode = e.inode;
    c.has_digest = e.has_digest != 0;
    c.digest = e.digest;
    return c;
}

// An unsigned number of the whole text in `base`; false when the text is
// empty or holds anything else.
bool parse_number(const std::string& text, int base, uint64_t* value) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    errno = 0;
    *value = std::strtoull(text.c_str(), &end, base);
    return errno == 0 && end && *end == 0;
}

// The attributes of a record: size and modification time, the file's change
// time and identity and its content's digest when the change has them.  Each
// is an attribute of its own, which readers that do not know it pass over.
void set_record_attributes(xmlNode* attributes, const SyncFileChange& change) {
    char modified[32], size[32], changed[32];
    std::snprintf(modified, sizeof modified, "%" PRIx64, change.modified);
    std::snprintf(size, sizeof size, "%" PRId64, change.size);
    std::snprintf(changed, sizeof changed, "%" PRIx64, change.changed);
    const std::string device = std::to_string(change.device), inode = std::to_string(change.inode);
    xmlSetProp(attributes, BAD_CAST "modified", BAD_CAST modified);
    xmlSetProp(attributes, BAD_CAST "size", BAD_CAST size);
    const std::pair<const char*, const char*> identity[] = {
        {"changed", changed}, {"device", device.c_str()}, {"inode", inode.c_str()}};
    for (const auto& [name, value] : identity) {
        if (change.identified) xmlSetProp(attributes, BAD_CAST name, BAD_CAST value);
        else xmlUnsetProp(attributes, BAD_CAST name);
    }
    if (change.has_digest) xmlSetProp(attributes, BAD_CAST "digest", BAD_CAST DigestText(change.digest).c_str());
    else xmlUnsetProp(attributes, BAD_CAST "digest");
}

xmlDoc* read_doc(const char* path) {
    LIBXML_TEST_VERSION
    return xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// Writes the document to a temporary beside `path` and renames it into place,
// so that a failed write never leaves a cut file table.
bool save_doc(xmlDoc* doc, const std::string& path) {
    std::string tmp = path + ".tmp";
    const char* old_indent = xmlTreeIndentString;
    xmlTreeIndentString = "\t";
    int written = xmlSaveFormatFileEnc(tmp.c_str(), doc, "UTF-8", 1);
    xmlTreeIndentString = old_indent;
    if (written < 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

bool create_sync_file(const std::string& path, const char* id) {
    LIBXML_TEST_VERSION
    std::string tmp = path + ".tmp";
    xmlTextWriterPtr w = xmlNewTextWriterFilename(tmp.c_str(), 0);
    if (!w) return false;
    bool ok = xmlTextWriterSetIndent(w, 1) >= 0 && xmlTextWriterSetIndentString(w, BAD_CAST "\t") >= 0 &&
              xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr) >= 0 &&
              xmlTextWriterStartElement(w, BAD_CAST "publish") >= 0 &&
              xmlTextWriterWriteAttribute(w, BAD_CAST "id", BAD_CAST id) >= 0 && xmlTextWriterEndDocument(w) >= 0;
    xmlFreeTextWriter(w);
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// The result record of a synchronisation: the first failure, and the journal
// of the files committed so far.
struct SyncRunRecord : az_error {
    FILE* journal = nullptr;
    std::unordered_map<std::string, const ft_entry*> by_path;  // local path -> its entry

    // Called under the client's callback mutex for every finished block.
    void Committed(const AzItemToUpload& item) {
        if (!journal || !item.committed || item.block_number != item.last_block) return;
        auto it = by_path.find(item.local_path);
        if (it == by_path.end()) return;
        const ft_entry& e = *it->second;
        // A file rewritten since the folder was read has not arrived as
        // recorded; the run's end says so.
        if (!item.digest_known || !unchanged_since_listing(item.local_path, e)) return;
        std::fprintf(journal, "%" PRIx64 " %" PRId64 " %" PRIx64 " %" PRIu64 " %" PRIu64 " %s %s\n", e.modified,
                     e.size, e.changed, e.device, e.inode, DigestText(item.content_digest).c_str(),
                     url_encode(e.name).c_str());
        std::fflush(journal);
    }
};

void fail_run(BGTJobStatus* status, int32_t code) {
    if (status) status->SetError(code, nullptr);
    LogLine("%s", BGTJobErrorText[BGTJobErrorChecked(code)]);
    LogLine("%s", kFailedRun);
}

}  // namespace

bool PublicationBlobName(const std::string& prefix, const char* name, std::string* blob_name) {
    std::string n = name ? name : "";
    std::replace(n.begin(), n.end(), '\\', '/');
    *blob_name = prefix.empty() ? n : prefix + "/" + n;
    size_t start = 0;
    while (true) {
        size_t slash = n.find('/', start);
        std::string part = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

int compare_ft_entry(const ft_entry& a, const ft_entry& b) {
    int c = std::strcmp(a.name, b.name);  // strcmp compares as unsigned bytes
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool ScanRenderCache(const char* folder, kr_vector<ft_entry>& list) { return ScanRenderCache(folder, list, nullptr); }

bool ScanRenderCache(const char* folder, kr_vector<ft_entry>& list, std::string* unreadable) {
    // Only a complete listing is of use: a file missing from it would have
    // its blob deleted.
    // Entries that cannot be examined are listed, so that the one that makes
    // the listing incomplete can be named.
    dir_list* files = flist_findfiles(folder, "*", false, KR_FLIST_COMPLETE | KR_FLIST_UNEXAMINED);
    if (!files) return false;
    bool complete = true;
    bool have_poster = false;
    ft_entry poster{};
    std::vector<ft_entry> found;
    for (int i = 0; i < files->count; ++i) {
        const char* path = files->files[i];
        std::string name = file_part(path);
        if (!plain_file_name(name)) continue;
        file_stamp stamp;
        if (!file_get_stamp(path, &stamp)) {
            complete = false;  // listed but not readable (gone, or a link to nothing)
            if (unreadable) *unreadable = path;
            break;
        }
        ft_entry e = scanned_entry(name, stamp);
        if (name == "poster.jpg") {
            poster = e;
            have_poster = true;
        } else if (name != "sync.xml" && name != "post.xml" && name != "publish.log" && name != kSyncJournal &&
                   name != kSyncTemp) {
            found.push_back(e);
        }
    }
    flist_delete(files);
    if (!complete) return false;
    std::sort(found.begin(), found.end(), [](const ft_entry& a, const ft_entry& b) { return compare_ft_entry(a, b) < 0; });
    // An entry the list could not take would count as gone.
    if (have_poster && poster.size != 0 && !list.push_back(poster)) return false;
    for (const ft_entry& e : found)
        if (!list.push_back(e)) return false;
    return true;
}

bool ReadSyncFile(const char* path, kr_vector<ft_entry>& list) {
    xmlDoc* doc = read_doc(path);
    if (!doc) return false;
    for (xmlNode* root = doc->children; root; root = root->next) {
        if (!name_is(root, "publish")) continue;
        for (xmlNode* f = root->children; f; f = f->next) {
            if (!name_is(f, "file")) continue;
            std::string name;
            ft_entry e{};
            for (xmlNode* c = f->children; c; c = c->next) {
                if (name_is(c, "name")) {
                    name = stored_name(c);
                } else if (name_is(c, "attributes")) {
                    e.modified = std::strtoull(attribute(c, "modified").c_str(), nullptr, 16);
                    e.size = std::strtoll(attribute(c, "size").c_str(), nullptr, 10);
                    // Records written before these were kept have none of
                    // them; a record with any missing or unreadable counts
                    // as not identified.
                    e.identified = parse_number(attribute(c, "changed"), 16, &e.changed) &&
                                   parse_number(attribute(c, "device"), 10, &e.device) &&
                                   parse_number(attribute(c, "inode"), 10, &e.inode);
                    // Missing or not a digest: the record has none.
                    e.has_digest = ParseDigestText(attribute(c, "digest"), &e.digest);
                }
            }
            if (!plain_file_name(name)) continue;
            std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
            list.push_back(e);
        }
    }
    xmlFreeDoc(doc);
    return true;
}

bool UpdateSyncFile(const char* path, const char* id, const char* name, uint64_t modified, int64_t size, bool remove) {
    if (!path || !id || !name) return false;
    return UpdateSyncFileRecords(path, id, {SyncFileChange{name, modified, size, remove}});
}

bool UpdateSyncFileRecords(const char* path, const char* id, const std::vector<SyncFileChange>& changes) {
    if (!path || !id) return false;
    if (!file_exists(path) && !create_sync_file(path, id)) return false;
    xmlDoc* doc = read_doc(path);
    if (!doc) return false;
    for (xmlNode* root = doc->children; root; root = root->next) {
        if (!name_is(root, "publish")) continue;
        // The file elements of each name, in document order: a change applies
        // to the first one.
        std::unordered_map<std::string, std::deque<xmlNode*>> by_name;
        for (xmlNode* f = root->children; f; f = f->next) {
            if (!name_is(f, "file")) continue;
            for (xmlNode* c = f->children; c; c = c->next)
                if (name_is(c, "name")) {
                    by_name[stored_name(c)].push_back(f);
                    break;
                }
        }
        for (const SyncFileChange& change : changes) {
            auto it = by_name.find(change.name);
            xmlNode* found = it != by_name.end() && !it->second.empty() ? it->second.front() : nullptr;
            if (found && change.remove) {
                it->second.pop_front();
                xmlUnlinkNode(found);
                xmlFreeNode(found);
            } else if (found) {
                for (xmlNode* c = found->children; c; c = c->next)
                    if (name_is(c, "attributes")) {
                        set_record_attributes(c, change);
                        break;
                    }
            } else if (!change.remove) {
                xmlNode* f = xmlNewChild(root, nullptr, BAD_CAST "file", nullptr);
                xmlNode* n = f ? xmlNewChild(f, nullptr, BAD_CAST "name", nullptr) : nullptr;
                xmlNode* a = f ? xmlNewChild(f, nullptr, BAD_CAST "attributes", nullptr) : nullptr;
                if (n) set_stored_name(n, change.name);
                if (a) set_record_attributes(a, change);
                if (f) by_name[change.name].push_back(f);
            }
        }
    }
    bool saved = save_doc(doc, path);
    xmlFreeDoc(doc);
    return saved;
}

bool FoldSyncJournal(const char* folder, const char* id) {
    const std::string journal = join_path(folder, kSyncJournal);
    if (!file_exists(journal.c_str())) return true;
    const std::string sync = join_path(folder, kSyncFile);
    std::vector<SyncFileChange> changes;
    if (FILE* in = kr_utf8_fopen(journal.c_str(), "rb")) {
        char line[4096];
        while (std::fgets(line, sizeof line, in)) {
            // "<modified, hex> <size, decimal> <changed, hex> <device>
            // <inode> <digest, 16 hex digits> <name, percent-encoded>\n",
            // or as older versions wrote it: without the digest, or also
            // without the three fields of the file's change time and
            // identity; a line cut by the end of the process has no line
            // end and is passed over.
            size_t n = std::strlen(line);
            if (n == 0 || line[n - 1] != '\n') continue;
            line[n - 1] = 0;
            std::vector<std::string> fields;
            for (char* at = line; at;) {
                char* space = std::strchr(at, ' ');
                fields.emplace_back(at, space ? static_cast<size_t>(space - at) : std::strlen(at));
                at = space ? space + 1 : nullptr;
            }
            if (fields.size() != 3 && fields.size() != 6 && fields.size() != 7) continue;
            uint64_t modified = 0, size = 0;
            if (!parse_number(fields[0], 16, &modified) || !parse_number(fields[1], 10, &size)) continue;
            SyncFileChange change{url_decode(fields.back().c_str()), modified, static_cast<int64_t>(size), false};
            if (fields.size() >= 6) {
                if (!parse_number(fields[2], 16, &change.changed) || !parse_number(fields[3], 10, &change.device) ||
                    !parse_number(fields[4], 10, &change.inode))
                    continue;
                change.identified = true;
            }
            if (fields.size() == 7) {
                if (!ParseDigestText(fields[5], &change.digest)) continue;
                change.has_digest = true;
            }
            if (plain_file_name(change.name)) changes.push_back(change);
        }
        std::fclose(in);
    }
    if (file_exists(sync.c_str())) {
        xmlDoc* doc = read_doc(sync.c_str());
        if (!doc) {
            // The file table is lost anyway (the run sends every file).
            file_delete(journal.c_str());
            return false;
        }
        xmlFreeDoc(doc);
    }
    if (!changes.empty() && !UpdateSyncFileRecords(sync.c_str(), id ? id : "", changes)) return false;
    file_delete(journal.c_str());
    return true;
}

bool MarkUnchangedFiles(const char* folder, kr_vector<ft_entry>& list) {
    return MarkUnchangedFiles(folder, list, nullptr);
}

bool MarkUnchangedFiles(const char* folder, kr_vector<ft_entry>& list, std::string* unreadable,
                        volatile const unsigned char* abort_flag) {
    // Without a complete listing the file table is left as it is: its records
    // of files that seem gone would be dropped.
    if (!ScanRenderCache(folder, list, unreadable)) return false;
    std::string sync = join_path(folder, kSyncFile);
    if (!file_exists(sync.c_str())) return true;
    kr_vector<ft_entry> recorded;
    if (!ReadSyncFile(sync.c_str(), recorded)) {
        file_delete(sync.c_str());
        return true;
    }
    std::unordered_map<std::string, ft_entry*> listed;
    for (ft_entry& e : list) listed.emplace(e.name, &e);
    std::vector<SyncFileChange> changes;
    for (const ft_entry& r : recorded) {
        auto match = listed.find(r.name);
        if (match == listed.end()) {
            changes.push_back({r.name, 0, 0, true});
            continue;
        }
        ft_entry& now = *match->second;
        if (r.size != now.size || r.modified != now.modified) continue;  // changed
        if (r.has_digest && same_state(r, now)) {
            now.unchanged = 1;
            now.has_digest = 1;
            now.digest = r.digest;
            continue;
        }
        // The stamps moved while size and time stayed (a change of
        // permissions or links, the volume mounted again, or a rewrite that
        // kept size and time), or the record has no digest yet: the file is
        // read.  It is sent only when it no longer holds what was sent; a
        // record without a digest is taken on size and time, as the version
        // that wrote it did, and completed.  The file must not have moved
        // while it was read.
        const std::string path = join_path(folder, now.name);
        uint64_t digest = 0;
        file_stamp after;
        if (!DigestFile(path.c_str(), now.size, &digest, abort_flag) || !file_get_stamp(path.c_str(), &after) ||
            !same_state(now, scanned_entry(now.name, after)))
            continue;
        if (r.has_digest && r.digest != digest) continue;
        now.unchanged = 1;
        now.has_digest = 1;
        now.digest = digest;
        changes.push_back(record_of(now));
    }
    if (!changes.empty()) UpdateSyncFileRecords(sync.c_str(), "", changes);
    return true;
}

void OnUploadProgress(int64_t bytes, void* user) {
    auto* state = static_cast<UploadProgressState*>(user);
    if (!state) return;
    uint64_t now = static_cast<uint64_t>(bytes);
    uint64_t before = state->current;
    state->done += now - before;
    state->current = now;
    if ((now == 0 || now != before) && state->status && state->expected)
        state->status->SetProgress(static_cast<double>(state->done) / static_cast<double>(state->expected));
}

int OnUploadResult(void* record_ptr, void* item_ptr) {
    auto* item = static_cast<AzItemToUpload*>(item_ptr);
    auto* record = static_cast<az_error*>(record_ptr);
    if (!item) return 0;
    if (!item->last_error.failed) {
        if (auto* run = dynamic_cast<SyncRunRecord*>(record)) run->Committed(*item);
        if (item->block_number == item->first_block)
            LogLine("Uploading: %s (%" PRId64 " bytes)", LogText(file_part(item->local_path)).c_str(), item->file_size);
        return 0;
    }
    const az_error& e = item->last_error;
    if (record && record != &e) {
        record->message = e.message;
        record->explanation = e.explanation;
        record->code = e.code;
        record->failed = e.failed;
    }
    LogLine("Failed to upload file: %s", LogText(item->local_path).c_str());
    e.Print();
    if (!e.explanation.empty())
        LogLine("Publish error: %s. Msg: %s. Expl: %s.", LogText(e.code).c_str(), LogText(e.message).c_str(),
                LogText(e.explanation).c_str());
    else
        LogLine("Publish error: %s. Msg: %s.", LogText(e.code).c_str(), LogText(e.message).c_str());
    return -1;
}

int32_t SyncPublication(const SyncPublicationArgs& args, BGTJobStatus* status, volatile const unsigned char* abort_flag) {
    AzurePublishAPI* api = AzurePublishAPI::Instance();
    if (!api) {
        if (status) status->SetError(BGT_ERR_MEMORY, nullptr);
        return BGT_ERR_MEMORY;
    }
    api->SetSas(args.sas_url.c_str());  // a bad SAS makes the listing fail
    LogLine("Updating publication");
    LogLine("Start synchronization/uploads");

    AzBlobList blobs;
    az_error err = api->ListBlobs(blobs, args.blob_prefix.c_str());
    if (err.failed) {
        err.Print();
        fail_run(status, BGT_ERR_UPLOAD);
        return BGT_ERR_UPLOAD;
    }
    LogLine("Files on remote side: %i", static_cast<int>(blobs.entries.count()));

    // Files committed by a run that was cut short count as recorded.
    FoldSyncJournal(args.cache_folder.c_str(), args.publication_id.c_str());
    kr_vector<ft_entry> files;
    std::string unreadable;
    if (!MarkUnchangedFiles(args.cache_folder.c_str(), files, &unreadable, abort_flag)) {
        // Without a complete listing every blob would look orphaned.
        LogLine("Failed to list the render cache folder: %s", LogText(args.cache_folder).c_str());
        if (!unreadable.empty()) LogLine("Cannot read the file: %s", LogText(unreadable).c_str());
        fail_run(status, BGT_ERR_UPLOAD);
        return BGT_ERR_UPLOAD;
    }
    LogLine("Files in local render cache: %i", static_cast<int>(files.count()));
    // Aborted while files were read for their digests: the files not read
    // count as changed, so nothing is compared with the container any more;
    // the run ends as an aborted run ends, having deleted and sent nothing.
    if (AzAbortValue(abort_flag) != 0) {
        if (status) {
            status->SetError(0, nullptr);
            status->SetProgress(1.0);
        }
        LogLine("%s", kResumeLater);
        blobs.Clear();
        return 0;
    }

    // Blobs are named <prefix>/<file name>, the prefix as the listing used it.
    // The storage service takes a backslash in a blob's name for a '/', so a
    // file whose name holds one is stored, and looked for, under that name.
    const std::string prefix = NormalizeBlobPath(args.blob_prefix.c_str());
    auto blob_name_of = [&](const char* name) {
        std::string n;
        PublicationBlobName(prefix, name, &n);
        return n;
    };
    // A name that would leave its place under the prefix (or share another
    // file's blob) stops the run before anything is deleted or sent.
    bool refused = false;
    for (const ft_entry& e : files) {
        std::string unused;
        if (!PublicationBlobName(prefix, e.name, &unused)) {
            LogLine("File name not allowed in a publication (a part of it is empty, \".\" or \"..\"): %s",
                    LogText(e.name).c_str());
            refused = true;
        }
    }
    if (refused) {
        fail_run(status, BGT_ERR_UPLOAD);
        return BGT_ERR_UPLOAD;
    }
    // A file whose name the storage cannot hold is left out and named; the
    // others are published, and the run ends failed, for the publication is
    // not what the folder holds.
    bool left_out = false;
    for (uint32_t i = 0; i < files.count();) {
        const char* why = unstorable_name(files[i].name);
        if (!why) {
            ++i;
            continue;
        }
        LogLine("%s, not published: %s", why, LogText(files[i].name).c_str());
        left_out = true;
        files.erase(i);
    }
    std::unordered_set<std::string> own_blobs;
    for (const ft_entry& e : files) own_blobs.insert(blob_name_of(e.name));

    for (const az_blob_entry& b : blobs.entries) {
        std::string full = b.name ? b.name : "";
        // Only blobs of this publication are ever deleted, whatever a listing
        // holds; a blob stays when it is the blob of a file of the folder.
        if (full.empty() || (!prefix.empty() && full.rfind(prefix + "/", 0) != 0)) continue;
        if (!own_blobs.count(full)) {
            LogLine("Deleting remote file (not in publication anymore): %s", LogText(b.name).c_str());
            api->DeleteBlob(b.name, "");
        }
    }
    // A file counts as present only when its own blob is listed (a blob of the
    // same name in a deeper folder is another file).
    std::unordered_set<std::string> listed;
    for (const az_blob_entry& b : blobs.entries)
        if (b.name) listed.insert(b.name);
    for (ft_entry& e : files)
        if (!listed.count(blob_name_of(e.name))) e.unchanged = 0;

    int changed = 0;
    int64_t bytes_to_send = 0;
    for (const ft_entry& e : files)
        if (!e.unchanged) {
            ++changed;
            bytes_to_send += e.size;
        }
    if (bytes_to_send > args.quota_mb * 1048576) {
        fail_run(status, BGT_ERR_QUOTA);
        return BGT_ERR_QUOTA;
    }
    if (bytes_to_send == 0)
        LogLine("No need to upload files, we're completely up to date");
    else
        LogLine("Files to update/upload: %i (%" PRId64 " bytes in total)", changed, bytes_to_send);

    const std::string sync_path = join_path(args.cache_folder, kSyncFile);
    UploadProgressState progress;
    progress.expected = static_cast<uint64_t>(bytes_to_send);
    progress.status = status;
    SyncRunRecord record;
    for (const ft_entry& e : files)
        if (!e.unchanged) record.by_path.emplace(join_path(args.cache_folder, e.name), &e);
    const std::string journal_path = join_path(args.cache_folder, kSyncJournal);
    if (!record.by_path.empty()) record.journal = kr_utf8_fopen(journal_path.c_str(), "ab");
    void* const record_user = static_cast<az_error*>(&record);
    mp_get_mutex(g_callback_mutex);
    api->progress_callback = OnUploadProgress;
    api->progress_user = &progress;
    api->uploaded_bytes = 0;
    // Installed before the threads start, so that no block finishes unseen.
    api->result_callback = OnUploadResult;
    api->result_user = record_user;
    mp_release_mutex(g_callback_mutex);

    // Blocks left over from an earlier run are not sent: every file that did
    // not reach the container is queued again below.
    UploadPipeline& pipeline = api->Pipeline();
    pipeline.DiscardPending();
    const int32_t first_block = api->block_counter;
    int32_t result = 0;
    std::vector<std::string> queued;  // names of the files queued
    for (const ft_entry& e : files) {
        if (e.unchanged || e.size == 0 || std::strcmp(e.name, "publish.log") == 0) continue;
        VParameterList metadata;
        if (!args.publication_id.empty()) metadata.Add("pubid", args.publication_id.c_str());
        std::string local = join_path(args.cache_folder, e.name);
        az_error q = api->QueueFileUpload(local.c_str(), blob_name_of(e.name).c_str(), metadata);
        if (q.failed) {
            // The publication would be incomplete: the run must not end as a success.
            LogLine("Failed to upload file: %s", LogText(local).c_str());
            q.Print();
            result = BGT_ERR_UPLOAD;
        } else {
            queued.push_back(e.name);
        }
    }

    int64_t started = mp_getclock();
    float speed = 0.0f;
    err = api->StartUploadThreads(abort_flag);
    if (err.failed) {
        err.Print();
        api->StopUploadThreads();
        result = BGT_ERR_UPLOAD;
    } else {
        err = api->WaitForUploads(nullptr, record_user);
        if (err.failed || record.failed) {
            if (err.failed) err.Print();  // a failed block was logged by OnUploadResult
            result = BGT_ERR_UPLOAD;
        } else {
            double seconds = static_cast<double>(mp_getclock() - started) / static_cast<double>(mp_getclockfrequency());
            if (seconds > 0) speed = static_cast<float>(static_cast<double>(bytes_to_send) / 1048576.0 / seconds);
        }
    }

    mp_get_mutex(g_callback_mutex);
    api->progress_callback = nullptr;
    api->progress_user = nullptr;
    api->uploaded_bytes = 0;
    api->result_callback = nullptr;
    api->result_user = nullptr;
    mp_release_mutex(g_callback_mutex);

    // Record what arrived: the committed last blocks of this run's files,
    // written to sync.xml at once.
    std::unordered_map<std::string, const ft_entry*> by_name;
    for (const ft_entry& e : files) by_name.emplace(e.name, &e);
    std::unordered_set<std::string> committed;
    std::vector<SyncFileChange> records;
    std::vector<std::string> changed_files;
    mp_get_mutex(pipeline.FinishedLock());
    std::vector<AzItemToUpload*> done(pipeline.Finished().begin(), pipeline.Finished().end());
    mp_release_mutex(pipeline.FinishedLock());
    for (AzItemToUpload* it : done) {
        if (it->block_number < first_block || it->last_error.failed || it->block_number != it->last_block ||
            !it->committed)
            continue;
        std::string name = file_part(it->local_path);
        auto e = by_name.find(name);
        if (e == by_name.end() || !committed.insert(name).second) continue;
        // A file rewritten since the folder was read is not what was sent
        // (or not what sync.xml would record): it has not arrived.
        if (!it->digest_known || !unchanged_since_listing(it->local_path, *e->second)) {
            LogLine("File changed while it was uploaded: %s", LogText(it->local_path).c_str());
            changed_files.push_back(name);
            continue;
        }
        SyncFileChange change = record_of(*e->second);
        change.has_digest = true;
        change.digest = it->content_digest;
        records.push_back(change);
    }
    if (record.journal) std::fclose(record.journal);
    record.journal = nullptr;
    bool recorded = records.empty() ||
                    UpdateSyncFileRecords(sync_path.c_str(), args.publication_id.c_str(), records);
    // The journal goes once sync.xml holds what it recorded; otherwise the
    // next run folds it in.
    if (recorded) file_delete(journal_path.c_str());
    // Without an abort, every queued file must have been committed; a file
    // whose blocks were left behind did not reach the container.
    if (result == 0 && AzAbortValue(abort_flag) == 0) {
        if (!changed_files.empty() || left_out) result = BGT_ERR_UPLOAD;
        for (const std::string& name : queued)
            if (!committed.count(name)) {
                LogLine("Failed to upload file: %s", LogText(join_path(args.cache_folder, name)).c_str());
                result = BGT_ERR_UPLOAD;
            }
    }

    if (status) status->SetError(result, nullptr);
    if (result != 0) {
        LogLine("%s", BGTJobErrorText[BGTJobErrorChecked(result)]);
        LogLine("%s", kFailedRun);
    } else {
        if (status) status->SetProgress(1.0);
        if (AzAbortValue(abort_flag) == 0)
            LogLine("Processed all files successfully. Average transfer speed (including overhead): %.1fMB/s",
                    static_cast<double>(speed));
        else
            LogLine("%s", kResumeLater);
    }
    blobs.Clear();
    return result;
}
