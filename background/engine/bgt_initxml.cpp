/*
 * Builds Init XML documents for a shot and puts each into the project's "init" folder under a
 * number that no other writer in the process gets. Each document is a lumeth element with action
 * UPDATE around shots and one shot carrying the uuid. The two public writers differ only in what
 * goes inside the shot: a relink path with checksum and size metadata, or an audio element. Both
 * hand the still-open document to Publish, which finishes it, writes it to a temporary beside the
 * folder and links it to the first free name "init<n>.xml".
 */
#include "bgt_initxml.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "bgt_job_io.h"
#include "bgt_log.h"
#include "korvcore/korvcore.h"

// Starts at 0 for each process and only grows. A number taken by fetch_add is never handed out
// again, even when its file already existed and the number was skipped.
std::atomic<uint64_t> g_init_xml_counter{0};

using korvos::file_copy_owner;

namespace {

bool Missing(const char* text) { return !text || !*text; }

// The three elements stay open so that whatever the caller adds next lands inside shot.
void StartDocument(BgtXmlOut& out, const char* shot_uuid) {
    out.Start("lumeth");
    out.Attr("action", "UPDATE");
    out.Start("shots");
    out.Start("shot");
    out.Attr("uuid", shot_uuid);
}

// The optional t attribute is written only when given: the checksum writer passes "15" and "16",
// and nothing for the size item.
void DataItem(BgtXmlOut& out, const char* t, const char* key, const char* value) {
    out.Start("dataitem");
    if (t) out.Attr("t", t);
    out.Element("key", key);
    out.Element("value", value);
    out.End();
}

// Puts the finished document under the next free number of the init folder.
// The content is written under a temporary name first and then given its
// number with a create-only link, so the host never sees a partial file and
// two writers never share a number.  `failed_create` is the log line's format
// for a file that cannot be created.
bool Publish(const char* project_path, BgtXmlOut& out, const char* failed_create, const char* created,
             const file_copy_owner* owner) {
    std::string folder = std::string(project_path) + "/init";
    if (!file_ensure_directory(folder.c_str(), nullptr, nullptr)) {
        LogLine("Failed to create Init XML directory : %s", folder.c_str());
        return false;
    }
    if (!out.Finish()) {
        LogLine(failed_create, folder.c_str());
        return false;
    }
    std::string temp = BgtWriteTempBeside((folder + "/init").c_str(), out.data(), out.size(), owner);
    if (temp.empty()) {
        LogLine(failed_create, folder.c_str());
        return false;
    }
    std::string name;
    BgtCreate result = BgtCreate::Exists;
    // A number whose file already exists is skipped without a link attempt. A link that still
    // reports Exists means another writer took the name between the check and the link, so the
    // next number is tried. Any other result ends the loop.
    while (result == BgtCreate::Exists) {
        uint64_t number = g_init_xml_counter.fetch_add(1);
        name = folder + "/init" + std::to_string(number) + ".xml";
        if (file_exists(name.c_str())) continue;
        result = BgtLinkExclusive(temp.c_str(), name.c_str(), owner);
    }
    std::error_code ignored;
    // The temporary is removed on success and on failure alike, and a failed removal is ignored.
    std::filesystem::remove(temp, ignored);
    if (result != BgtCreate::Done) {
        // name is the last number tried, so the log shows the name that could not be created.
        LogLine(failed_create, name.c_str());
        return false;
    }
    LogLine(created, name.c_str());
    return true;
}

}  // namespace

bool WriteInitXmlChecksums(const char* project_path, const char* shot_uuid, const char* relink_path,
                           const BGTChecksumRecord* checksum, const char* size_text, const file_copy_owner* owner) {
    if (Missing(project_path) || Missing(shot_uuid)) return false;
    BgtXmlOut out;
    StartDocument(out, shot_uuid);
    if (relink_path && *relink_path) out.Element("file", relink_path);
    // A checksum of type CHECKSUM_NONE with no size text still writes an empty metadata element.
    if (checksum || size_text) {
        out.Start("metadata");
        if (checksum && checksum->type != CHECKSUM_NONE) {
            DataItem(out, "15", "Checksum Value", BGTChecksumText(*checksum).c_str());
            DataItem(out, "16", "Checksum Type", ChecksumTypeName(checksum->type));
        }
        if (size_text) DataItem(out, nullptr, "Checksum File Size", size_text);
        out.End();
    }
    return Publish(project_path, out, "Failed to create Init XML file: %s", "Created Init XML file: %s", owner);
}

bool WriteInitXmlRelinkAudio(const char* project_path, const char* shot_uuid, const char* audio_path,
                             const file_copy_owner* owner) {
    // A null audio path is refused, but an empty one is accepted and gives an audio element with
    // no file.
    if (Missing(project_path) || Missing(shot_uuid) || !audio_path) return false;
    BgtXmlOut out;
    StartDocument(out, shot_uuid);
    out.Start("audio");
    if (*audio_path) out.Element("file", audio_path);
    out.End();
    return Publish(project_path, out, "Failed to create Init XML file (relink audio): %s",
                   "Created Init XML file (relink audio): %s", owner);
}
