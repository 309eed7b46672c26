// Rewrites of a file that keep its size and its times, as the tools that
// copy with times do: only the file's identity or its change time tells them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>

namespace peers {

enum class Rewrite {
    kTruncated,    // truncated and written again in place (a copy that keeps times, onto the file)
    kOverwritten,  // its second half overwritten in place, not truncated (an in-place sync that keeps times)
    kReplaced,     // a new file with the old times renamed over it (a sync that keeps times)
};

inline const char* RewriteName(Rewrite kind) {
    switch (kind) {
        case Rewrite::kTruncated: return "truncated and written again";
        case Rewrite::kOverwritten: return "second half overwritten in place";
        case Rewrite::kReplaced: return "replaced by a renamed copy";
    }
    return "?";
}

// Rewrites the file at `path` as `kind` says with bytes drawn from `seed`,
// then gives it back its access and modification times.  Returns the new
// content.  On return the file's change time or identity differs from
// before: with a coarse clock, a rewrite right after the last change could
// keep the change time, so the times are set again until it moved.
inline std::string RewriteKeepingSizeAndTime(const std::string& path, Rewrite kind, unsigned seed) {
    struct stat before {};
    if (stat(path.c_str(), &before) != 0) throw std::runtime_error("stat " + path);
    std::string data(static_cast<size_t>(before.st_size), '\0');
    {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0 || read(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            throw std::runtime_error("read " + path);
        close(fd);
    }
    std::mt19937 rng(seed);
    const size_t from = kind == Rewrite::kOverwritten ? data.size() / 2 : 0;
    for (size_t i = from; i < data.size(); ++i) data[i] = static_cast<char>(rng());

    const std::string target = kind == Rewrite::kReplaced ? path + ".new" : path;
    int flags = O_WRONLY | (kind == Rewrite::kTruncated ? O_TRUNC : 0) | (kind == Rewrite::kReplaced ? O_CREAT : 0);
    int fd = open(target.c_str(), flags, 0644);
    if (fd < 0) throw std::runtime_error("open " + target);
    size_t done = from;
    while (done < data.size()) {
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n <= 0) throw std::runtime_error("write " + target);
        done += static_cast<size_t>(n);
    }
    close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + target);
    if (kind == Rewrite::kReplaced && rename(target.c_str(), path.c_str()) != 0)
        throw std::runtime_error("rename " + target);
    struct stat after {};
    while (stat(path.c_str(), &after) == 0 && after.st_ino == before.st_ino &&
           after.st_ctim.tv_sec == before.st_ctim.tv_sec && after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        throw std::runtime_error("the rewrite did not keep size and time: " + path);
    return data;
}

}  // namespace peers
