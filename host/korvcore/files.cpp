// Files and folders: existence, size, delete, move, backups, folder chains,
// dates, extensions, the program's folder, the machine name, fopen and the
// wildcard file list.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "korvcore/korvcore.h"
#include "korvos/korv_files.h"

// Returns 1 when stat succeeds for any kind of entry, folders included, and 0 for a null or empty
// path; stat follows links, so a link to a missing target counts as absent.
int file_exists(const char* path) {
    if (!path || !*path) return 0;
    struct stat st;
    return stat(path, &st) == 0 ? 1 : 0;
}

// Gives the size stat reports, following links; -1 stands for a null or empty path or a failed
// stat, so an existing empty file reads 0.
int64_t file_size(const char* path) {
    if (!path || !*path) return -1;
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// unlink removes files and links but not folders; every failure, a missing file included, comes
// back as -1.
int file_delete(const char* path) {
    if (!path || !*path) return -1;
    return unlink(path) == 0 ? 0 : -1;
}

namespace {

// Copies `from` to a temporary file beside `to` and renames it into place;
// used by file_move across file systems.  Keeps the mode and the times.
int copy_then_rename(const char* from, const char* to, bool overwrite) {
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    struct stat st;
    // Only a regular file is copied; anything else is refused before a temporary file is made.
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return -1;
    }
    // mkostemp replaces the six X's and creates the file exclusively, so the temporary name never
    // clashes; placing it beside `to` keeps the later rename or link on one file system.
    std::string temp = std::string(to) + ".XXXXXX";
    int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        close(in);
        return -1;
    }
    bool ok = true;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        // Reads and writes are retried on EINTR, a short write continues from `done`, and a zero
        // or negative write stops the copy.
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    close(in);
    if (ok) {
        // Mode and times are set before fsync, so data and metadata reach the disk before the name
        // appears at `to`.
        fchmod(out, st.st_mode & 07777);
        timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out, times);
        ok = fsync(out) == 0;
    }
    // close can report a delayed write error, so its failure also fails the move.
    if (close(out) != 0) ok = false;
    if (ok) {
        if (overwrite) {
            ok = rename(temp.c_str(), to) == 0;
        } else {
            // link() refuses an existing destination, so nothing is replaced.
            ok = link(temp.c_str(), to) == 0;
            // The temporary name is removed and cleared whether link worked or not, so the cleanup
            // below does not unlink it again; on success `to` keeps the data through its own link.
            unlink(temp.c_str());
            temp.clear();
        }
    }
    if (!ok) {
        if (!temp.empty()) unlink(temp.c_str());
        return -1;
    }
    // The source is unlinked only once the copy is in place; if that last unlink fails the caller
    // gets -1 although the destination already holds the data.
    return unlink(from) == 0 ? 0 : -1;
}

}  // namespace

int file_move(const char* from, const char* to, bool overwrite) {
    if (!from || !*from || !to || !*to) return -1;
    struct stat st;
    if (lstat(from, &st) != 0) return -1;
    int rc;
    if (overwrite) {
        rc = rename(from, to);
    } else {
        // RENAME_NOREPLACE lets the kernel refuse an existing destination with EEXIST in the same
        // step, which ends in -1 below.
        rc = renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
        if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without RENAME_NOREPLACE: check, then rename.
            struct stat dst;
            if (lstat(to, &dst) == 0) return -1;
            rc = rename(from, to);
        }
    }
    if (rc == 0) return 0;
    // EXDEV means the paths are on different file systems, where rename cannot work, so the data
    // is copied instead.
    if (errno == EXDEV) return copy_then_rename(from, to, overwrite);
    return -1;
}

// With count 3, path.3 is deleted, path.2 becomes path.3, path.1 becomes path.2 and path becomes
// path.1, skipping missing numbers; a failing step sets -1 but the remaining steps still run.
int file_backup(const char* path, int count) {
    if (!path || !*path) return -1;
    if (!file_exists(path)) return 0;
    if (count <= 0) return 0;
    std::string base(path);
    auto numbered = [&base](int i) { return base + "." + std::to_string(i); };
    int rc = 0;
    // Drop the oldest copy, shift the others one place, then move the file.
    std::string oldest = numbered(count);
    if (file_exists(oldest.c_str()) && unlink(oldest.c_str()) != 0) rc = -1;
    for (int i = count - 1; i >= 1; --i) {
        std::string from = numbered(i);
        if (!file_exists(from.c_str())) continue;
        if (rename(from.c_str(), numbered(i + 1).c_str()) != 0) rc = -1;
    }
    if (rename(path, numbered(1).c_str()) != 0) rc = -1;
    return rc;
}

// Returns the caller's own `folder` pointer on success and null on failure, including when an
// existing entry is not a folder.
const char* file_ensure_directory(const char* folder, void*, void*) {
    if (!folder || !*folder) return nullptr;
    std::string path(folder);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? folder : nullptr;
    // Create each missing folder from the top down.
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return nullptr;
    }
    // mkdir reports EEXIST for a file of that name too, so this final stat catches a file standing
    // where the folder should be.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    return folder;
}

// Writes the modification time in UTC in one of three layouts; if the text and its terminator do
// not fit in size (format 0 needs 20 bytes), out is emptied and false returned.
bool file_get_mod_date_str(const char* path, char* out, int size, int format) {
    if (!path || !out || size <= 0) return false;
    static const char* const formats[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%SZ", "%Y-%m-%dT%H:%M:%S+00:00"};
    if (format < 0 || format > 2) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    struct tm tm;
    if (!gmtime_r(&st.st_mtim.tv_sec, &tm)) return false;
    size_t n = strftime(out, static_cast<size_t>(size), formats[format], &tm);
    if (n == 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

uint64_t file_get_modified_ts(const char* path) {
    korvos::files::file_stamp stamp;
    return korvos::files::file_get_stamp(path, &stamp) ? stamp.modified : 0;
}

// Never returns null: the result points after the last dot of the final component, or at the
// terminating NUL; "a.tar.gz" gives "gz", "dir.d/name" gives "".
const char* file_extension(const char* path) {
    if (!path) return "";
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* dot = std::strrchr(name, '.');
    // A name that only starts with a dot (".profile") has no extension.
    if (!dot || dot == name) return name + std::strlen(name);
    return dot + 1;
}

const char* file_extension(const char* path, const char* extension) {
    if (!path || !extension) return nullptr;
    if (*extension == '.') ++extension;
    const char* ext = file_extension(path);
    if (!*ext || strcasecmp(ext, extension) != 0) return nullptr;
    // The match is case-blind and the leading dot optional, and the result points at the dot
    // inside path, so "Photo.JPG" with ".jpg" yields ".JPG".
    return ext - 1;
}

const char* file_get_code() {
    static std::string folder;
    static std::once_flag once;
    // Computed once under call_once; the static string lives for the whole program, so the
    // returned pointer stays valid, ending in '/' or falling back to "./".
    std::call_once(once, [] {
        char buffer[PATH_MAX + 1];
        ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
        if (n > 0) {
            buffer[n] = '\0';
            folder.assign(buffer);
            size_t slash = folder.rfind('/');
            folder.erase(slash == std::string::npos ? 0 : slash + 1);
        }
        if (folder.empty()) folder = "./";
    });
    return folder.c_str();
}

bool kr_computername(char* buffer, int size) {
    if (!buffer || size <= 0) return false;
    char name[HOST_NAME_MAX + 1];
    if (gethostname(name, sizeof name) != 0) return false;
    // gethostname may leave a cut name unterminated, so the last byte is forced; a name that does
    // not fit in size fails rather than being truncated.
    name[HOST_NAME_MAX] = '\0';
    size_t n = std::strlen(name);
    if (n == 0 || n >= static_cast<size_t>(size)) return false;
    std::memcpy(buffer, name, n + 1);
    return true;
}

FILE* kr_utf8_fopen(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    // glibc's 'e' opens with O_CLOEXEC, so started programs do not inherit it.
    std::string m(mode);
    if (m.find('e') == std::string::npos) m += 'e';
    return std::fopen(path, m.c_str());
}

// ---------------------------------------------------------------------------
// Wildcard file lists
// ---------------------------------------------------------------------------

namespace {

// '*' matches any run of characters, '?' one character; letters are
// compared without regard to case.  No other character is special.
bool wildcard_match(const char* pattern, const char* name) {
    // star keeps the last '*' seen and resume the name position it stands for; on a mismatch the
    // star swallows one more character, so "*.txt" against "a.b.txt" retries until the final
    // ".txt" lines up.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' ||
                   (*pattern && std::tolower(static_cast<unsigned char>(*pattern)) ==
                                    std::tolower(static_cast<unsigned char>(*name)))) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') ++pattern;
    return *pattern == '\0';
}

bool collect(const std::string& folder, const char* pattern, bool recursive, int flags,
             std::vector<std::string>& out) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    std::string prefix = folder;
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    std::vector<std::string> subfolders;
    while (true) {
        // readdir gives null both at the end and on an error; only errno
        // tells them apart, and a listing cut short is no listing.
        errno = 0;
        dirent* entry = readdir(dir);
        if (!entry) {
            if (errno != 0) {
                closedir(dir);
                return false;
            }
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        std::string full = prefix + name;
        struct stat st;
        // A failed stat counts as vanished only if lstat finds nothing either; a dangling link is
        // not vanished. UNEXAMINED is checked before COMPLETE, so with both set such entries are
        // listed.
        if (stat(full.c_str(), &st) != 0) {
            struct stat lst;
            bool vanished = errno == ENOENT && lstat(full.c_str(), &lst) != 0 && errno == ENOENT;
            if ((flags & KR_FLIST_UNEXAMINED) && !vanished) {
                if (wildcard_match(pattern, name)) out.push_back(full);
                continue;
            }
            if ((flags & KR_FLIST_COMPLETE) && !vanished) {
                closedir(dir);
                return false;
            }
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            if (wildcard_match(pattern, name)) out.push_back(full);
        } else if (S_ISDIR(st.st_mode) && recursive) {
            // Linked folders are not followed, so a loop of links cannot recurse.
            struct stat lst;
            if (lstat(full.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) subfolders.push_back(full);
        }
    }
    closedir(dir);
    // Subfolders are entered only after closedir, so one directory handle is open at a time at any
    // depth; a failing subfolder aborts only under KR_FLIST_COMPLETE.
    for (const std::string& sub : subfolders)
        if (!collect(sub, pattern, recursive, flags, out) && (flags & KR_FLIST_COMPLETE)) return false;
    return true;
}

}  // namespace

dir_list* flist_findfiles(const char* folder, const char* pattern, bool recursive, int flags) {
    if (!folder || !*folder) return nullptr;
    if (!pattern || !*pattern) pattern = "*";
    std::vector<std::string> files;
    if (!collect(folder, pattern, recursive, flags, files)) return nullptr;
    // Case-blind order, with a byte comparison breaking ties so "A.txt" and "a.txt" always come
    // out in the same order.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        int c = strcasecmp(a.c_str(), b.c_str());
        return c != 0 ? c < 0 : a < b;
    });
    dir_list* list = static_cast<dir_list*>(std::calloc(1, sizeof(dir_list)));
    if (!list) return nullptr;
    // One zero-filled slot more than needed leaves the array null-terminated, even for an empty
    // result with count 0.
    list->files = static_cast<char**>(std::calloc(files.size() + 1, sizeof(char*)));
    if (!list->files) {
        std::free(list);
        return nullptr;
    }
    for (const std::string& f : files) {
        char* copy = strdup(f.c_str());
        if (!copy) {
            flist_delete(list);
            return nullptr;
        }
        // count grows only after a copy is stored, so flist_delete on a half-built list frees
        // exactly the strings made so far.
        list->files[list->count++] = copy;
    }
    return list;
}

void flist_delete(dir_list* list) {
    if (!list) return;
    for (int i = 0; i < list->count; ++i) std::free(list->files[i]);
    std::free(list->files);
    std::free(list);
}
