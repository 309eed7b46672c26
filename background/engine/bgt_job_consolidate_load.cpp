// Reading the job element of a consolidation or media-backup job file into
// the job's description and task list.
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "bgt_consolidate.h"
#include "bgt_job_consolidate.h"
#include "bgt_job_io.h"
#include "bgt_log.h"

namespace {

// Copies a path or id into its field; a text that does not fit is refused
// with a log line (a cut path would name another file).
bool CopyField(char* field, size_t size, const std::string& value, const char* what, const char* job_file) {
    if (BgtCopyText(field, size, value.c_str())) return true;
    LogLine("Job file value %s is too long (%zu bytes, at most %zu), file <%s>", what, value.size(), size - 1,
            job_file);
    return false;
}

void ReadOptions(const std::string& text, BGTConsolidateJobDescr* d) {
    // At most 255 characters are looked at; words are compared without
    // regard to case and without trimming blanks.
    std::string options = text.substr(0, 255);
    size_t start = 0;
    while (start <= options.size()) {
        size_t comma = options.find(',', start);
        std::string word = options.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const char* w = word.c_str();
        if (strcasecmp(w, "md5") == 0) d->checksum = CHECKSUM_MD5;
        else if (strcasecmp(w, "sha1") == 0) d->checksum = CHECKSUM_SHA1;
        else if (strcasecmp(w, "xxh64") == 0) d->checksum = CHECKSUM_XXH64;
        else if (strcasecmp(w, "ascmhl") == 0) d->mhl = MHL_V2;
        else if (strcasecmp(w, "mhl") == 0) d->mhl = MHL_V1;
        else if (strcasecmp(w, "secure") == 0) d->secure = 1;
        else if (strcasecmp(w, "relink") == 0) d->relink = 1;
        else if (strcasecmp(w, "skip") == 0) d->skip = 1;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

int64_t ReadInt64(const std::string& text) {
    errno = 0;
    long long v = strtoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : static_cast<int64_t>(v);
}

const char* YesNo(uint8_t flag) { return flag ? "yes" : "no"; }

// A destination path as the file system reads it: empty and "." components
// dropped.
std::string PlainPath(const std::string& path) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out += "/" + part;
        start = end + 1;
    }
    return out;
}

// Two tasks with different sources that would be copied to one destination
// file (one copy would replace the other) make the job unusable: false, with
// a log line naming both.  The same source named twice is copied once.
bool DestinationsApart(ConsolidateJob* job) {
    const BGTConsolidateJobDescr& d = job->Descr();
    const kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    // The path below the destination folders, the same in each of them.
    const char* folder = "/";
    std::unordered_map<std::string, size_t> first;  // plain destination path -> first task
    for (size_t i = 0; i < tasks.count(); ++i) {
        const BGTConsolidateTaskDescr& t = tasks[i];
        std::string dest;
        int code = d.backup ? MakeBackupDestinationPath(t.path, d.backup_source, folder, &dest)
                            : MakeDestinationPath(t.path, job->Settings().media_path, folder, &dest);
        if (code != 0) continue;  // fails when the job gets to it
        auto found = first.emplace(PlainPath(dest), i);
        if (found.second) continue;
        const BGTConsolidateTaskDescr& other = tasks[found.first->second];
        if (strcmp(other.path, t.path) == 0) continue;
        LogLine("Two source files would be copied to one destination file <%s>: <%s> and <%s>, job file <%s> refused",
                found.first->first.substr(1).c_str(), other.path, t.path, job->JobFilePath());
        return false;
    }
    return true;
}

class ElementReader {
public:
    ElementReader(ConsolidateJob* job) : job_(job), d_(job->Descr()) {}

    bool ok = true;

    void Task(const std::string& path, const char* shot_uuid, int32_t frame, bool frame_file, bool audio,
              bool sidecar) {
        if (!ok) return;
        BGTConsolidateTaskDescr t;
        if (!CopyField(t.path, sizeof t.path, path, "file", job_->JobFilePath()) ||
            !CopyField(t.shot_uuid, sizeof t.shot_uuid, shot_uuid, "shot uuid", job_->JobFilePath())) {
            ok = false;
            return;
        }
        t.frame = frame;
        t.frame_file = frame_file;
        t.audio_file = audio;
        t.sidecar_file = sidecar;
        if (!job_->AddTask(t)) ok = false;
    }

    // audio and sidecar: item elements with file elements; every child of a
    // file element gives one task, whose path is the child's text.
    void Items(xmlNode* group, const std::string& shot_uuid, bool audio) {
        EachInGroups(group, "item", "file", [&](xmlNode* file) {
            for (xmlNode* child = file->children; child; child = child->next) {
                if (child->type == XML_COMMENT_NODE || child->type == XML_PI_NODE) continue;
                std::string path;
                if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) && child->content)
                    path = reinterpret_cast<const char*>(child->content);
                Task(path, shot_uuid.c_str(), 0, false, audio, !audio);
            }
        });
    }

    void Constructs(xmlNode* job) {
        EachInGroups(job, "constructs", "construct", [&](xmlNode* c) {
            // The last construct's uuid and name stay.
            PathAttr(c, "uuid", d_.construct_uuid, sizeof d_.construct_uuid, "construct uuid");
            std::string text;
            if (BgtXmlAttr(c, "name", &text)) BgtCopyTextCut(d_.construct_name, sizeof d_.construct_name, text.c_str());
            EachInGroups(c, "shots", "shot", [&](xmlNode* shot) {
                std::string uuid;
                BgtXmlAttr(shot, "uuid", &uuid);
                for (xmlNode* part = shot->children; part && ok; part = part->next) {
                    if (BgtXmlNameIs(part, "frame_table")) {
                        for (xmlNode* f = part->children; f && ok; f = f->next) {
                            if (!BgtXmlNameIs(f, "file")) continue;
                            std::string frame;
                            int32_t number = 0;
                            if (BgtXmlAttr(f, "frame", &frame)) number = static_cast<int32_t>(atol(frame.c_str()));
                            Task(BgtXmlText(f), uuid.c_str(), number, true, false, false);
                        }
                    } else if (BgtXmlNameIs(part, "audio")) {
                        Items(part, uuid, true);
                    } else if (BgtXmlNameIs(part, "sidecar")) {
                        Items(part, uuid, false);
                    }
                }
            });
        });
    }

    void Backups(xmlNode* job) {
        EachInGroups(job, "backups", "backup", [&](xmlNode* b) {
            PathAttr(b, "src", d_.backup_source, sizeof d_.backup_source, "src");
            std::string text;
            // Kept with the job only; not used by the process.
            if (BgtXmlAttr(b, "blacklist", &text)) BgtCopyTextCut(d_.blacklist, sizeof d_.blacklist, text.c_str());
            if (BgtXmlAttr(b, "recursive", &text)) d_.recursive = strcasecmp(text.c_str(), "1") == 0;
            EachInGroups(b, "files", "file", [&](xmlNode* f) { Task(BgtXmlText(f), "", 0, false, false, false); });
        });
    }

private:
    // Calls visit for every element called name inside every child of parent
    // called group, in document order, until reading fails.
    template <class Visit>
    void EachInGroups(xmlNode* parent, const char* group, const char* name, Visit visit) {
        for (xmlNode* g = parent->children; g && ok; g = g->next) {
            if (!BgtXmlNameIs(g, group)) continue;
            for (xmlNode* n = g->children; n && ok; n = n->next)
                if (BgtXmlNameIs(n, name)) visit(n);
        }
    }

    // An attribute that must fit its field whole; a value too long fails the read.
    void PathAttr(xmlNode* element, const char* attr, char* field, size_t size, const char* what) {
        std::string text;
        if (BgtXmlAttr(element, attr, &text) && !CopyField(field, size, text, what, job_->JobFilePath())) ok = false;
    }

    ConsolidateJob* job_;
    BGTConsolidateJobDescr& d_;
};

}  // namespace

bool ConsolidateJob::LoadJobElement(xmlNode* job_element) {
    std::string action;
    if (!BgtXmlNameIs(job_element, "job") || !BgtXmlAttr(job_element, "action", &action)) return false;
    BGTJobType type = BGTJobTypeFromAction(action.c_str());
    if (type != BGT_JOB_TYPE_CONSOLIDATE && type != BGT_JOB_TYPE_BACKUP) return false;
    BGTConsolidateJobDescr& d = Descr();
    d.backup = type == BGT_JOB_TYPE_BACKUP;

    ElementReader reader(this);
    std::string text;
    if (BgtXmlAttr(job_element, "options", &text)) ReadOptions(text, &d);
    struct {
        const char* name;
        char* field;
    } destinations[] = {{"destination_path", d.destination_path},
                        {"destination_path2", d.destination_path2},
                        {"destination_path3", d.destination_path3}};
    for (auto& dest : destinations)
        if (BgtXmlAttr(job_element, dest.name, &text) &&
            !CopyField(dest.field, BGT_JOB_PATH_LEN, text, dest.name, JobFilePath()))
            reader.ok = false;
    if (BgtXmlAttr(job_element, "bytes_to_copy", &text)) d.bytes_to_copy = ReadInt64(text);
    if (!reader.ok) return false;

    if (d.backup)
        reader.Backups(job_element);
    else
        reader.Constructs(job_element);
    if (!reader.ok || !DestinationsApart(this)) return false;

    // The two kinds log the same lines but for what they copy from, and the
    // relink option, which only a consolidation has.
    const char* to = d.backup ? "backup to" : "consolidate to";
    LogLine(d.backup ? "New Media Backup Job loaded:" : "New Consolidation Job loaded:");
    LogLine("    project: %s", Settings().project);
    if (d.backup)
        LogLine("    source: %s", d.backup_source);
    else
        LogLine("    construct: %s", d.construct_name);
    if (d.destination_path[0]) LogLine("    %s: %s", to, d.destination_path);
    LogLine("    checksum: %s", ChecksumTypeName(d.checksum));
    LogLine("    mhl: %s", MhlVersionName(d.mhl));
    if (!d.backup) LogLine("    relink: %s", YesNo(d.relink));
    LogLine("    verify: %s", YesNo(d.secure));
    if (d.destination_path2[0]) LogLine("    %s (parallel): %s", to, d.destination_path2);
    if (d.destination_path3[0]) LogLine("    %s (parallel): %s", to, d.destination_path3);
    return true;
}
