// Tests of Avbind: finding the libraries, keeping the highest version,
// binding the entry points, the required lists and the user count.
//
// The loader's state lives for the whole process and a failed load stays
// failed, so every case runs in a child process of its own (a death-test
// child that ends with status 0 when its expectations held).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "avbind.h"
#include "korvcore/korvcore.h"

namespace fs = std::filesystem;

namespace {

struct Message {
    int level;
    std::string text;
};
std::vector<Message> g_messages;

void capture(int level, const char* text, void*) { g_messages.push_back({level, text}); }

int count_messages(int level, const std::string& text) {
    int n = 0;
    for (const Message& m : g_messages) n += m.level == level && m.text == text;
    return n;
}

std::string stub_dir() {
    const char* dir = std::getenv("AVBIND_STUB_DIR");
    return dir ? dir : "";
}

// Runs `body` in a fresh child process; the test fails when any expectation
// inside it failed.
template <typename Body>
void in_child(Body body) {
    EXPECT_EXIT(
        {
            unsetenv("COMMONPROGRAMFILES");
            kr_set_message_sink(capture, nullptr);
            body();
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A temporary folder filled with links named as given, removed at the end.
class Folder {
public:
    Folder() {
        char pattern[] = "/tmp/avbind-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~Folder() { fs::remove_all(path_); }
    // `name` in the folder links to `target` (a path).
    void link(const std::string& name, const std::string& target) { fs::create_symlink(target, path_ / name); }
    // `name` in the folder is a copy of `target`.
    void copy(const std::string& name, const std::string& target) { fs::copy_file(target, path_ / name); }
    std::string path() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::string stub(const std::string& file) { return stub_dir() + "/" + file; }

// Whether the library at `path` is loaded in this process.
bool is_loaded(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

// The calls a stand-in library has noted (it must be loaded).
std::string stub_calls(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return "<not loaded>";
    auto calls = reinterpret_cast<const char* (*)()>(dlsym(handle, "avstub_calls"));
    std::string result = calls ? calls() : "<no avstub_calls>";
    dlclose(handle);
    return result;
}

constexpr unsigned version(unsigned major, unsigned minor, unsigned micro) {
    return major << 16 | minor << 8 | micro;
}

// Every entry point variable, for checks over all of them.
struct Variable {
    int slot;
    const char* name;
    bool (*bound)();
};
#define AVBIND_TEST_VAR(slot, name) {slot, #name, []() { return _##name != nullptr; }},
#define V0(ret, name, params) AVBIND_TEST_VAR(0, name)
#define V1(ret, name, params) AVBIND_TEST_VAR(1, name)
#define V2(ret, name, params) AVBIND_TEST_VAR(2, name)
#define V3(ret, name, params) AVBIND_TEST_VAR(3, name)
#define V4(ret, name, params) AVBIND_TEST_VAR(4, name)
#define V5(ret, name, params) AVBIND_TEST_VAR(5, name)
#define V6(ret, name, params) AVBIND_TEST_VAR(6, name)
#define V7(ret, name, params) AVBIND_TEST_VAR(7, name)
const Variable kVariables[] = {
    AVBIND_AVCODEC_ENTRIES(V0) AVBIND_AVUTIL_ENTRIES(V1) AVBIND_AVFORMAT_ENTRIES(V2)
    AVBIND_SWSCALE_ENTRIES(V3) AVBIND_SWRESAMPLE_ENTRIES(V4) AVBIND_AVDEVICE_ENTRIES(V5)
    AVBIND_AVFILTER_ENTRIES(V6) AVBIND_POSTPROC_ENTRIES(V7)
};

int bound_count(int slot) {
    int n = 0;
    for (const Variable& v : kVariables) n += v.slot == slot && v.bound();
    return n;
}

// The eight stand-in libraries, one of each.
void fill_all(Folder& folder) {
    for (const char* file : {"libavcodec.so.58", "libavutil.so.56", "libavformat.so.58", "libswscale.so.5",
                             "libswresample.so.3", "libavdevice.so.58", "libavfilter.so.7", "libpostproc.so.55"}) {
        folder.link(file, stub(file));
    }
}

TEST(Avbind, LoadsEveryLibraryBindsEveryEntryPointAndSetsThemUp) {
    ASSERT_FALSE(stub_dir().empty());
    in_child([] {
        Folder folder;
        fill_all(folder);
        AVBIND_LIB all[] = {AVBIND_AVCODEC, AVBIND_AVUTIL,   AVBIND_AVFORMAT, AVBIND_SWSCALE, AVBIND_SWRESAMPLE,
                            AVBIND_AVDEVICE, AVBIND_AVFILTER, AVBIND_POSTPROC, AVBIND_END};
        ASSERT_TRUE(avbind_load(all, folder.path().c_str()));

        EXPECT_EQ(sizeof(kVariables) / sizeof(kVariables[0]), 144u);
        for (const Variable& v : kVariables) EXPECT_TRUE(v.bound()) << v.name;
        EXPECT_EQ(_avcodec_version(), version(58, 54, 100));
        EXPECT_EQ(_postproc_version(), version(55, 5, 100));

        // The report: one line per library in slot order.
        std::vector<std::string> expected = {
            "FFmpeg: Successfully loaded the libraries.", "     : avcodec    V:  58.054.100",
            "     : avutil     V:  56.031.100",            "     : avformat   V:  58.029.100",
            "     : swscale    V:   5.005.100",            "     : swresample V:   3.005.100",
            "     : avdevice   V:  58.008.100",            "     : avfilter   V:   7.057.100",
            "     : postproc version: 55.5.100",
        };
        std::vector<std::string> got;
        for (const Message& m : g_messages) {
            if (m.level == KR_MSG_INFO || m.level == KR_MSG_CONT) got.push_back(m.text);
        }
        EXPECT_EQ(got, expected);

        // Logging silenced, then every library registered.
        std::string avutil = stub_calls(folder / "libavutil.so.56");
        EXPECT_NE(avutil.find("av_log_set_callback\nav_log_set_level\nav_log_set_flags\n"), std::string::npos)
            << avutil;
        EXPECT_NE(stub_calls(folder / "libavcodec.so.58").find("avcodec_register_all\n"), std::string::npos);
        EXPECT_NE(stub_calls(folder / "libavformat.so.58").find("av_register_all\n"), std::string::npos);
        EXPECT_NE(stub_calls(folder / "libavdevice.so.58").find("avdevice_register_all\n"), std::string::npos);
        EXPECT_NE(stub_calls(folder / "libavfilter.so.7").find("avfilter_register_all\n"), std::string::npos);

        // The one user unloads: everything is closed and unbound.
        avbind_unload();
        for (const Variable& v : kVariables) EXPECT_FALSE(v.bound()) << v.name;
        EXPECT_FALSE(is_loaded(folder / "libavcodec.so.58"));
        EXPECT_FALSE(is_loaded(folder / "libpostproc.so.55"));
    });
}

// Several copies of one library in a folder: the highest version stays.
struct VersionCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name in folder, stand-in (copied)
    unsigned kept_version;
    std::string kept, closed;  // names in the folder
};

TEST(Avbind, KeepsTheHighestVersionOfEachLibrary) {
    const std::vector<VersionCase> cases = {
        {"higher listed second", {{"libavcodec.so.57", "libavcodec.so.57"}, {"libavcodec.so.58", "libavcodec.so.58"}},
         version(58, 54, 100), "libavcodec.so.58", "libavcodec.so.57"},
        {"higher listed first", {{"libavcodec.so.57", "libavcodec.so.58"}, {"libavcodec.so.58", "libavcodec.so.57"}},
         version(58, 54, 100), "libavcodec.so.57", "libavcodec.so.58"},
        {"equal versions keep the first", {{"libavcodec.so.58", "libavcodec.so.58"}, {"libavcodec.so.60", "libavcodec.so.58"}},
         version(58, 54, 100), "libavcodec.so.58", "libavcodec.so.60"},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        in_child([&c] {
            Folder folder;
            for (const auto& [name, source] : c.files) folder.copy(name, stub(source));
            AVBIND_LIB codec[] = {AVBIND_AVCODEC, AVBIND_END};
            ASSERT_TRUE(avbind_load(codec, folder.path().c_str()));
            EXPECT_EQ(_avcodec_version(), c.kept_version);
            EXPECT_TRUE(is_loaded(folder / c.kept));
            EXPECT_FALSE(is_loaded(folder / c.closed));
            EXPECT_EQ(bound_count(AVBIND_AVUTIL), 0);
        });
    }
}

TEST(Avbind, FilesThatAreNoFfmpegLibraryAreSkippedOrClosed) {
    in_child([] {
        Folder folder;
        folder.link("libavutil.so.56", stub("libavutil.so.56"));
        folder.link("libavfilter.so.99", stub("libavfilter.so.99"));  // no version function
        folder.copy("libavfoo.so.1", stub("libavcodec.so.58"));       // not an FFmpeg name
        folder.copy("libavcodec.so", stub("libavcodec.so.58"));       // no major number
        AVBIND_LIB none[] = {AVBIND_END};
        ASSERT_TRUE(avbind_load(none, folder.path().c_str()));
        EXPECT_TRUE(is_loaded(folder / "libavutil.so.56"));
        EXPECT_FALSE(is_loaded(folder / "libavfilter.so.99"));
        EXPECT_FALSE(is_loaded(folder / "libavfoo.so.1"));
        EXPECT_FALSE(is_loaded(folder / "libavcodec.so"));
        EXPECT_EQ(_avcodec_version, nullptr);
        EXPECT_EQ(_avfilter_version, nullptr);
        EXPECT_EQ(bound_count(AVBIND_AVUTIL), 48);
    });
}

TEST(Avbind, RequiredListsAndUserCount) {
    in_child([] {
        Folder folder;
        folder.link("libavutil.so.56", stub("libavutil.so.56"));
        folder.link("libswscale.so.5", stub("libswscale.so.5"));
        AVBIND_LIB codec[] = {AVBIND_AVUTIL, AVBIND_AVCODEC, AVBIND_END};
        AVBIND_LIB util[] = {AVBIND_AVUTIL, AVBIND_END};
        AVBIND_LIB scale_then_eight[] = {AVBIND_SWSCALE, static_cast<AVBIND_LIB>(8), AVBIND_AVCODEC};

        EXPECT_FALSE(avbind_load(codec, folder.path().c_str()));
        EXPECT_EQ(count_messages(KR_MSG_ERROR, "FFmpeg: required lib not loaded"), 1);
        EXPECT_TRUE(avbind_load(util, nullptr));
        EXPECT_TRUE(avbind_load(nullptr, nullptr));
        EXPECT_TRUE(avbind_load(scale_then_eight, nullptr));  // the list ends at 8
        EXPECT_EQ(count_messages(KR_MSG_INFO, "FFmpeg: Successfully loaded the libraries."), 1);

        // Three users: the third unload closes.
        avbind_unload();
        avbind_unload();
        EXPECT_TRUE(is_loaded(folder / "libavutil.so.56"));
        ASSERT_NE(_avutil_version, nullptr);
        avbind_unload();
        EXPECT_FALSE(is_loaded(folder / "libavutil.so.56"));
        EXPECT_FALSE(is_loaded(folder / "libswscale.so.5"));
        EXPECT_EQ(_avutil_version, nullptr);
        avbind_unload();  // one too many: nothing happens

        // After the last user a load searches again.
        Folder other;
        other.link("libavutil.so.56", stub("libavutil.so.56"));
        EXPECT_TRUE(avbind_load(util, other.path().c_str()));
        EXPECT_TRUE(is_loaded(other / "libavutil.so.56"));
        EXPECT_EQ(_sws_scale, nullptr);
        EXPECT_EQ(count_messages(KR_MSG_INFO, "FFmpeg: Successfully loaded the libraries."), 2);
        avbind_unload();
    });
}

TEST(Avbind, MissingEntryPointFailsTheLoadForGood) {
    in_child([] {
        Folder folder;
        folder.link("libavcodec.so.56", stub("libavcodec.so.56"));  // lacks avcodec_close
        folder.link("libavutil.so.56", stub("libavutil.so.56"));
        avbind_unload();  // before any load: nothing
        EXPECT_FALSE(avbind_load(nullptr, folder.path().c_str()));
        EXPECT_EQ(count_messages(KR_MSG_ERROR, "FFmpeg: Failed to resolve all symbols..."), 1);
        EXPECT_EQ(_avcodec_close, nullptr);
        // Nothing was set up, and nothing is retried.
        EXPECT_EQ(stub_calls(folder / "libavutil.so.56").find("av_log_set_level"), std::string::npos);
        EXPECT_EQ(stub_calls(folder / "libavcodec.so.56").find("avcodec_register_all"), std::string::npos);
        Folder good;
        fill_all(good);
        EXPECT_FALSE(avbind_load(nullptr, good.path().c_str()));
        EXPECT_FALSE(is_loaded(good / "libavcodec.so.58"));
        // No user was counted: unloading closes nothing.
        avbind_unload();
        EXPECT_TRUE(is_loaded(folder / "libavcodec.so.56"));
        EXPECT_TRUE(is_loaded(folder / "libavutil.so.56"));
    });
}

TEST(Avbind, FallsBackToTheCommonFolder) {
    in_child([] {
        Folder empty;
        Folder common;
        fs::create_directory(common / "FFmpeg");
        for (const char* file : {"libavutil.so.56", "libavcodec.so.57"}) {
            fs::create_symlink(stub(file), fs::path(common / "FFmpeg") / file);
        }
        setenv("COMMONPROGRAMFILES", common.path().c_str(), 1);
        AVBIND_LIB codec[] = {AVBIND_AVCODEC, AVBIND_END};
        ASSERT_TRUE(avbind_load(codec, empty.path().c_str()));
        // The given folder and the program's bin64/FFmpeg held nothing.
        EXPECT_EQ(count_messages(KR_MSG_ERROR, "FFmpeg: Failed to load libraries"), 2);
        EXPECT_EQ(_avcodec_version(), version(57, 107, 100));
        avbind_unload();
    });
}

// ---------------------------------------------------------------------------
// The system's FFmpeg
// ---------------------------------------------------------------------------

// Library name -> version as `ffmpeg -version` reports it.
std::map<std::string, unsigned> ffmpeg_versions() {
    std::map<std::string, unsigned> versions;
    FILE* pipe = popen("ffmpeg -version 2>/dev/null", "r");
    if (!pipe) return versions;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        // "libavutil      57. 28.100 / 57. 28.100"
        char name[64];
        unsigned major, minor, micro;
        if (std::sscanf(line, "lib%63s %u. %u. %u /", name, &major, &minor, &micro) == 4) {
            versions[name] = version(major, minor, micro);
        }
    }
    pclose(pipe);
    return versions;
}

// The installed file lib<name>.so.<major> of an FFmpeg library.
std::string system_library(const std::string& name) {
    for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64", "/usr/lib",
                            "/lib/x86_64-linux-gnu"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            std::string file = entry.path().filename().string();
            std::string prefix = "lib" + name + ".so.";
            if (file.rfind(prefix, 0) == 0 && file.find('.', prefix.size()) == std::string::npos) {
                return entry.path().string();
            }
        }
    }
    return "";
}

std::string version_line(const char* label, unsigned v) {
    char text[64];
    std::snprintf(text, sizeof text, "     : %-10s V: %3d.%03d.%03d", label, v >> 16 & 0xff, v >> 8 & 0xff, v & 0xff);
    return text;
}

TEST(AvbindSystem, FindsTheInstalledLibrariesAndReportsTheirVersions) {
    std::map<std::string, unsigned> versions = ffmpeg_versions();
    ASSERT_TRUE(versions.count("avcodec")) << "ffmpeg -version gave no library versions";
    in_child([&versions] {
        AVBIND_LIB codec[] = {AVBIND_AVCODEC, AVBIND_END};
        bool loaded = avbind_load(codec, nullptr);
        for (const char* name : {"avcodec", "avutil", "avformat", "swscale", "swresample", "avdevice", "avfilter"}) {
            EXPECT_EQ(count_messages(KR_MSG_CONT, version_line(name, versions[name])), 1) << name;
        }
        ASSERT_NE(_avcodec_version, nullptr);
        EXPECT_EQ(_avcodec_version(), versions["avcodec"]);
        EXPECT_EQ(_avformat_version(), versions["avformat"]);
        // Releases from avcodec 59 on no longer export entry points of the
        // list (avcodec_register_all and others): the load fails for good.
        if (versions["avcodec"] >> 16 >= 59) {
            EXPECT_FALSE(loaded);
            EXPECT_EQ(_avcodec_register_all, nullptr);
            EXPECT_EQ(count_messages(KR_MSG_ERROR, "FFmpeg: Failed to resolve all symbols..."), 1);
        } else {
            EXPECT_TRUE(loaded);
        }
    });
}

TEST(AvbindSystem, BoundEntryPointsOfTheInstalledLibrariesWork) {
    std::map<std::string, unsigned> versions = ffmpeg_versions();
    ASSERT_TRUE(versions.count("avutil"));
    in_child([&versions] {
        Folder folder;
        // avdevice needs avcodec and avformat, which the loader finds through
        // it but must not take for libraries of the folder.
        for (const char* name : {"avutil", "swscale", "swresample", "postproc", "avdevice"}) {
            std::string path = system_library(name);
            ASSERT_FALSE(path.empty()) << name;
            folder.link(fs::path(path).filename().string(), path);
        }
        AVBIND_LIB needed[] = {AVBIND_AVUTIL, AVBIND_SWSCALE, AVBIND_SWRESAMPLE, AVBIND_POSTPROC, AVBIND_END};
        ASSERT_TRUE(avbind_load(needed, folder.path().c_str()));
        EXPECT_EQ(_avutil_version(), versions["avutil"]);
        EXPECT_EQ(_swscale_version(), versions["swscale"]);
        EXPECT_EQ(_swresample_version(), versions["swresample"]);
        EXPECT_EQ(_postproc_version(), versions["postproc"]);
        EXPECT_EQ(_avdevice_version(), versions["avdevice"]);
        EXPECT_STRNE(_avdevice_license(), "");
        EXPECT_EQ(_avcodec_version, nullptr);
        EXPECT_EQ(_avformat_version, nullptr);

        // Pixel formats 2 and 3 are packed RGB and BGR; scaling one into the
        // other at the same size swaps red and blue.
        EXPECT_STREQ(_av_get_pix_fmt_name(static_cast<AVPixelFormat>(2)), "rgb24");
        EXPECT_STREQ(_av_get_pix_fmt_name(static_cast<AVPixelFormat>(3)), "bgr24");
        SwsContext* sws = _sws_getContext(2, 2, static_cast<AVPixelFormat>(2), 2, 2, static_cast<AVPixelFormat>(3),
                                          0x10 /* point */, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        const uint8_t rgb[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        uint8_t bgr[12] = {};
        const uint8_t* src[4] = {rgb, nullptr, nullptr, nullptr};
        uint8_t* dst[4] = {bgr, nullptr, nullptr, nullptr};
        const int stride[4] = {6, 0, 0, 0};
        EXPECT_EQ(_sws_scale(sws, src, stride, 0, 2, dst, stride), 2);
        const uint8_t want[12] = {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10};
        EXPECT_EQ(std::memcmp(bgr, want, 12), 0);
        _sws_freeContext(sws);

        char error[128] = {};
        EXPECT_EQ(_av_strerror(-2 /* ENOENT */, error, sizeof error), 0);
        EXPECT_STRNE(error, "");

        // FFmpeg's own log is silenced: level 48 and a callback that drops
        // every line.
        void* avutil = dlopen(system_library("avutil").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(avutil, nullptr);
        auto get_level = reinterpret_cast<int (*)()>(dlsym(avutil, "av_log_get_level"));
        ASSERT_NE(get_level, nullptr);
        EXPECT_EQ(get_level(), 48);
        dlclose(avutil);
        std::fflush(stderr);
        int saved = dup(2);
        FILE* sink = std::tmpfile();
        dup2(fileno(sink), 2);
        _av_log(nullptr, 16 /* error */, "avbind test line\n");
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        EXPECT_EQ(std::ftell(sink) + lseek(fileno(sink), 0, SEEK_END), 0);
        std::fclose(sink);

        avbind_unload();
        EXPECT_EQ(_sws_scale, nullptr);
    });
}

}  // namespace
