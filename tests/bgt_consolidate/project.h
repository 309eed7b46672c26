// The generated project of the consolidation tests: two shots of frame
// files, a clip with its audio, audio and sidecar files, one source listed in
// two shots, an empty file, and a folder for a media backup job.
#pragma once

#include <string>
#include <vector>

#include "consolidate_util.h"

namespace ct {

struct Project {
    std::string root;  // the media root (the job's media_path)
    std::vector<Shot> shots;
    std::vector<std::string> files;  // every source file of the consolidation, once
    std::string backup_source;
    std::vector<std::string> backup_files;

    const Shot& shot(const std::string& uuid) const {
        for (const Shot& s : shots)
            if (s.uuid == uuid) return s;
        return shots[0];
    }
    // Where a consolidation copies a source file in `dest`.
    std::string Copied(const std::string& dest, const std::string& source) const {
        return dest + source.substr(root.size());
    }
    std::string BackedUp(const std::string& dest, const std::string& source) const {
        return dest + source.substr(backup_source.size());
    }
};

// `scale` multiplies the file sizes.
inline Project MakeProject(const std::string& folder, size_t scale = 1) {
    Project p;
    p.root = folder + "/media";
    std::string day = p.root + "/Day1";
    uint32_t seed = 1;
    auto make = [&](const std::string& path, size_t size) {
        RandomFile(path, size * scale, seed++);
        return path;
    };
    Shot a{"shot-a", {}, {}, {}};
    for (int i = 1; i <= 6; ++i) {
        char name[64];
        snprintf(name, sizeof name, "/A001/A001_%04d.dpx", i);
        a.frames.push_back(make(day + name, 20000 + static_cast<size_t>(i) * 13001));
    }
    a.audio.push_back(make(day + "/A001/A001.wav", 50000));
    a.sidecars.push_back(make(day + "/A001/A001.xml", 300));

    Shot c{"shot-c", {}, {}, {}};
    c.frames.push_back(make(day + "/C001/C001.mov", 700000));
    c.audio.push_back(make(day + "/C001/C001.wav", 120000));

    Shot b{"shot-b", {}, {}, {}};
    for (int i = 1; i <= 4; ++i) {
        char name[64];
        snprintf(name, sizeof name, "/B001/B001_%04d.exr", i);
        b.frames.push_back(make(day + name, 30000 + static_cast<size_t>(i) * 7000));
    }
    b.audio.push_back(c.audio[0]);  // the same source in a second shot
    b.sidecars.push_back(day + "/B001/empty.txt");
    WriteFile(b.sidecars[0], "");

    p.shots = {a, c, b};
    for (const Shot& s : p.shots) {
        for (const auto* list : {&s.frames, &s.audio, &s.sidecars})
            for (const std::string& f : *list)
                if (std::find(p.files.begin(), p.files.end(), f) == p.files.end()) p.files.push_back(f);
    }
    p.backup_source = day + "/B001";
    make(p.backup_source + "/sub/deep.bin", 5000);
    for (const std::string& f : b.frames) p.backup_files.push_back(f);
    p.backup_files.push_back(b.sidecars[0]);
    p.backup_files.push_back(p.backup_source + "/sub/deep.bin");
    return p;
}

}  // namespace ct
