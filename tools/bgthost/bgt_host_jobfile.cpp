// Building a consolidation or backup job file from a folder of media.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bgt_host_run.h"
#include "bgt_xml_chars.h"

namespace fs = std::filesystem;

namespace bgthost {

namespace {

const std::set<std::string> kImageExtensions = {"dpx", "exr", "tif", "tiff", "png", "jpg", "jpeg", "tga",
                                                "sgi", "rgb", "bmp", "cin", "hdr", "ari", "j2c", "jp2",
                                                "dng", "heic", "webp"};
const std::set<std::string> kClipExtensions = {"mov", "mp4", "mxf", "avi", "mkv", "m4v", "r3d", "braw",
                                               "crm", "webm", "mts", "m2ts", "ts", "dv", "y4m"};
const std::set<std::string> kAudioExtensions = {"wav", "aif", "aiff", "bwf", "flac", "mp3", "m4a",
                                                "ogg", "aac", "caf"};

// The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Text for an XML document.  Tabs, line feeds and carriage returns are
// written as character references: a parser turns them into blanks in an
// attribute, and a carriage return into a line feed anywhere.
std::string Escape(const std::string& text) {
    // Only the ampersand, angle brackets, double quote and the three control characters are
    // rewritten; apostrophes and UTF-8 bytes are copied as they are, so every attribute below is
    // quoted with double quotes.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
    return out;
}

// 64-bit FNV-1a over the bytes, with the seed xored into the offset basis so that two seeds give
// two unrelated hashes of one key.
uint64_t Fnv(const std::string& text, uint64_t seed) {
    uint64_t h = 1469598103934665603ull ^ seed;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// A stable uuid-shaped id for a key.
std::string MakeUuid(const std::string& key) {
    // The two seeded hashes give the five groups: a fills the first three (32, 16, 16 bits) and b
    // gives its top 16 bits and low 48 bits. The same key always gives the same id, so rebuilding
    // a job file for one source keeps its project, construct and shot ids.
    uint64_t a = Fnv(key, 0), b = Fnv(key, 0x9E3779B97F4A7C15ull);
    char out[40];
    snprintf(out, sizeof out, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
             static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
             static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return out;
}

// A shot holds frames as (frame number, file) pairs, with frame 0 for a clip or an unnumbered
// image, plus the audio and sidecar files matched to it. key and first_path are filled only after
// grouping, just before ordering.
struct Shot {
    std::string key;  // folder + name stem, for matching audio and sidecars
    std::vector<std::pair<long long, MediaFile>> frames;
    std::vector<MediaFile> audio;
    std::vector<MediaFile> sidecars;
    std::string first_path;
};

// The name stem a sequence or clip shares with its audio and sidecars:
// without the extension and without separators at its end.
std::string StemKey(const fs::path& folder, std::string stem) {
    // For example, the digit-stripped stem "A001_" of "A001_0001.dpx" becomes "a001", the same key
    // as "A001.wav" in that folder. Only the stem is lowercased, not the folder.
    while (!stem.empty() && (stem.back() == '_' || stem.back() == '.' || stem.back() == '-' || stem.back() == ' '))
        stem.pop_back();
    return folder.string() + "/" + Lower(stem);
}

}  // namespace

// Returns false only when the walk itself fails. Files it cannot carry are reported in left_out
// rather than failing the build, and bytes, count and xml are written only when the walk
// completed.
bool BuildJobFile(const JobFileOptions& o, std::string* xml, uint64_t* bytes, size_t* count,
                  std::vector<LeftOut>* left_out, std::string* error) {
    std::vector<MediaFile> files;
    left_out->clear();
    auto leave = [&](const fs::path& path, const char* reason, bool failure = false) {
        left_out->push_back({path.string(), reason, failure});
    };
    std::error_code ec;
    // With no options, links to folders are not followed and an unreadable folder ends the walk
    // through ec.
    fs::recursive_directory_iterator it(o.source, fs::directory_options::none, ec), end;
    if (ec) {
        *error = "cannot read the source folder " + ShownPath(o.source) + ": " + ec.message();
        return false;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            *error = "cannot read the source folder " + ShownPath(o.source) + ": " + ec.message();
            return false;
        }
        const fs::path& path = it->path();
        // symlink_status reports a link as a link rather than as its target, so the checks below
        // never follow one.
        fs::file_status status = it->symlink_status(ec);
        if (ec) {
            *error = "cannot read " + ShownPath(path.string()) + ": " + ec.message();
            return false;
        }
        if (fs::is_directory(status)) {
            if (path.filename() == "ascmhl") {
                // A copy's history is its own, and its manifests pass over
                // ascmhl folders: this one would be mixed into that history
                // or lie beside it unlisted, so it stays on the source.
                leave(path, "the source's own ASC MHL history, not carried into the copies");
                // Recursion is disabled so nothing below this folder is listed either.
                it.disable_recursion_pending();
            } else if (!JobFileCarries(path.string())) {
                leave(path, "a folder whose name is not UTF-8 or holds a character no job file can carry, "
                            "with all it holds", true);
                it.disable_recursion_pending();
            } else if (fs::is_empty(path, ec) && !ec) {
                leave(path, "an empty folder; a job copies files");
            }
            continue;
        }
        if (fs::is_symlink(status)) {
            leave(path, "a symbolic link, not followed");
            continue;
        }
        if (!fs::is_regular_file(status)) {
            leave(path, "neither a file nor a folder: a pipe, a socket or a device");
            continue;
        }
        // The name is checked after the type, so links and special files keep their own reasons.
        if (!JobFileCarries(path.string())) {
            leave(path, "its name is not UTF-8 or holds a character no job file can carry", true);
            continue;
        }
        MediaFile f;
        f.path = path.string();
        f.size = it->file_size(ec);
        std::string below = f.path.substr(o.source.size());  // begins with '/'
        // Hidden when any component below the source, the file's own name included, starts with a
        // dot; for example "/clips/.meta/a.xml" is hidden.
        f.hidden = below.find("/.") != std::string::npos;
        files.push_back(f);
    }
    // Both lists are sorted by path so the output does not depend on the order the folder walk
    // returns entries.
    std::sort(left_out->begin(), left_out->end(),
              [](const LeftOut& a, const LeftOut& b) { return a.path < b.path; });
    std::sort(files.begin(), files.end(), [](const MediaFile& a, const MediaFile& b) { return a.path < b.path; });

    *bytes = 0;
    // Every kept file counts toward the total, hidden files and sidecars included.
    for (const MediaFile& f : files) *bytes += f.size;
    *count = files.size();

    std::string options;
    // Words join with commas in a fixed order (checksum, secure, mhl, skip, relink) and empty ones
    // are dropped; for example checksum "xxh64" with verify and an empty mhl gives "xxh64,secure".
    auto add_word = [&](const std::string& w) {
        if (w.empty()) return;
        if (!options.empty()) options += ",";
        options += w;
    };
    add_word(o.checksum);
    if (o.verify) add_word("secure");
    add_word(o.mhl);
    if (o.skip) add_word("skip");
    if (o.relink) add_word("relink");

    fs::path source(o.source);
    std::string project = source.filename().string();
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<lumeth project=\"" + Escape(project) + "\" project_uuid=\"" + MakeUuid("project:" + o.source) +
           "\" project_path=\"" + Escape(o.project_path) + "\" media_path=\"" +
           Escape(source.parent_path().string()) + "\">\n";
    out += "\t<job action=\"" + std::string(o.backup ? "backup" : "copy") + "\" options=\"" + options + "\"";
    static const char* const kDest[] = {"destination_path", "destination_path2", "destination_path3"};
    // At most three destinations are written; any further ones are dropped.
    for (size_t i = 0; i < o.destinations.size() && i < 3; ++i)
        out += std::string(" ") + kDest[i] + "=\"" + Escape(o.destinations[i]) + "\"";
    out += " bytes_to_copy=\"" + std::to_string(*bytes) + "\">\n";

    if (o.backup) {
        // A backup lists every file flat under one backup element, with no shot grouping.
        out += "\t\t<backups>\n\t\t\t<backup src=\"" + Escape(o.source) + "\" recursive=\"1\">\n\t\t\t\t<files>\n";
        for (const MediaFile& f : files) out += "\t\t\t\t\t<file>" + Escape(f.path) + "</file>\n";
        out += "\t\t\t\t</files>\n\t\t\t</backup>\n\t\t</backups>\n\t</job>\n</lumeth>\n";
        *xml = out;
        return true;
    }

    // Group the files into shots.
    std::map<std::string, Shot> shots;  // by key
    std::vector<MediaFile> others;
    // Keys carry "." plus the extension, so DPX and EXR runs with the same name stay apart until
    // they are merged into shots.
    std::map<std::string, std::vector<std::pair<long long, MediaFile>>> sequences;
    for (const MediaFile& f : files) {
        // A hidden file is the camera's or the system's, never a clip or a frame.
        if (f.hidden) {
            others.push_back(f);
            continue;
        }
        fs::path p(f.path);
        std::string ext = Lower(p.extension().string());
        if (!ext.empty()) ext.erase(0, 1);
        std::string stem = p.stem().string();
        if (kImageExtensions.count(ext)) {
            size_t digits = stem.size();
            while (digits > 0 && isdigit(static_cast<unsigned char>(stem[digits - 1]))) --digits;
            // For example, "A001_0001" strips to "A001_" with the four digits "0001", giving key
            // "<folder>/a001.dpx" and frame 1. More than nine trailing digits skip the sequence
            // path, which keeps stoll within range.
            if (digits < stem.size() && stem.size() - digits <= 9) {
                std::string key = StemKey(p.parent_path(), stem.substr(0, digits)) + "." + ext;
                sequences[key].push_back({std::stoll(stem.substr(digits)), f});
                continue;
            }
        }
        // Unnumbered images and clips share a shot when their stems match, for example A.mov and
        // A.mxf in one folder both become frame 0 of one shot.
        if (kImageExtensions.count(ext) || kClipExtensions.count(ext)) {
            Shot& s = shots[StemKey(p.parent_path(), stem)];
            s.frames.push_back({0, f});
            continue;
        }
        others.push_back(f);
    }
    for (auto& [key, frames] : sequences) {
        // Frame number first and path second, so "A_1.dpx" and "A_01.dpx", both frame 1, keep a
        // fixed order.
        std::sort(frames.begin(), frames.end(),
                  [](const auto& a, const auto& b) { return a.first != b.first ? a.first < b.first : a.second.path < b.second.path; });
        // Dropping ".ext" gives the shot key shared with audio: "<folder>/a001.dpx" becomes
        // "<folder>/a001".
        std::string shot_key = key.substr(0, key.rfind('.'));
        auto existing = shots.find(shot_key);
        // A clip or another sequence of the same name has that shot already.
        if (existing != shots.end() && !existing->second.frames.empty()) shot_key = key;
        Shot& target = shots[shot_key];
        for (auto& fr : frames) target.frames.push_back(fr);
    }
    for (const MediaFile& f : others) {
        fs::path p(f.path);
        std::string ext = Lower(p.extension().string());
        if (!ext.empty()) ext.erase(0, 1);
        // A hidden file is never audio, whatever its extension, so it always lands among the
        // sidecars.
        bool audio = !f.hidden && kAudioExtensions.count(ext) > 0;
        std::string key = StemKey(p.parent_path(), p.stem().string());
        auto found = shots.find(key);
        if (found == shots.end() || found->second.frames.empty()) {
            // No clip or sequence of that name: audio gets a shot of its own,
            // sidecars share one shot per folder.
            key = audio ? key : p.parent_path().string() + "/";
        }
        Shot& s = shots[key];
        (audio ? s.audio : s.sidecars).push_back(f);
    }
    std::vector<Shot*> ordered;
    // Pointers into the map stay valid because no insertion follows.
    for (auto& [key, s] : shots) {
        s.key = key;
        // Frames are in frame order and audio and sidecars in path order, so this is the first
        // file a shot would list.
        s.first_path = !s.frames.empty() ? s.frames[0].second.path
                       : !s.audio.empty() ? s.audio[0].path
                                          : s.sidecars.empty() ? std::string() : s.sidecars[0].path;
        if (!s.first_path.empty()) ordered.push_back(&s);
    }
    // Shots are ordered by their first file's path, not by key, so the output follows the folder
    // layout.
    std::sort(ordered.begin(), ordered.end(), [](const Shot* a, const Shot* b) { return a->first_path < b->first_path; });

    out += "\t\t<constructs>\n\t\t\t<construct uuid=\"" + MakeUuid("construct:" + o.source) + "\" name=\"" +
           Escape(project) + "\">\n\t\t\t\t<shots>\n";
    for (const Shot* s : ordered) {
        out += "\t\t\t\t\t<shot uuid=\"" + MakeUuid("shot:" + s->key) + "\">\n";
        if (!s->frames.empty()) {
            out += "\t\t\t\t\t\t<frame_table>\n";
            for (const auto& fr : s->frames)
                out += "\t\t\t\t\t\t\t<file frame=\"" + std::to_string(fr.first) + "\">" + Escape(fr.second.path) +
                       "</file>\n";
            out += "\t\t\t\t\t\t</frame_table>\n";
        }
        // An empty list writes no element at all.
        auto items = [&](const char* element, const std::vector<MediaFile>& list) {
            if (list.empty()) return;
            out += std::string("\t\t\t\t\t\t<") + element + ">\n";
            for (const MediaFile& f : list) out += "\t\t\t\t\t\t\t<item><file>" + Escape(f.path) + "</file></item>\n";
            out += std::string("\t\t\t\t\t\t</") + element + ">\n";
        };
        items("audio", s->audio);
        items("sidecar", s->sidecars);
        out += "\t\t\t\t\t</shot>\n";
    }
    out += "\t\t\t\t</shots>\n\t\t\t</construct>\n\t\t</constructs>\n\t</job>\n</lumeth>\n";
    *xml = out;
    return true;
}

bool JobFileCarries(const std::string& path) { return BgtXmlCarries(path); }

// Makes a path printable in messages. Each valid UTF-8 character that the XML check allows and
// that is not a C0 or C1 control is copied whole. A zero length or a rejected character writes
// only its first byte as \xNN and resumes at the next byte, so byte 0xFF becomes "\xff".
std::string ShownPath(const std::string& path) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(path.data());
    for (size_t i = 0; i < path.size();) {
        uint32_t cp = 0;
        size_t n = BgtUtf8Length(p + i, path.size() - i, &cp);
        if (n == 0 || !BgtXmlCharAllowed(cp) || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", p[i]);
            out += hex;
            ++i;
            continue;
        }
        // The backslash is doubled so a real one cannot be read as the start of a \x escape.
        if (p[i] == '\\') out += "\\\\";
        else out.append(path, i, n);
        i += n;
    }
    return out;
}

}  // namespace bgthost
