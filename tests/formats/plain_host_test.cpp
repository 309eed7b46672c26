// The four Pixio libraries on a host written from the host's contract alone,
// not from our headers: KorvCore's fReadBuffer and fWriteBuffer as the
// contract has them (the reader's operations and the writer's set_endian and
// put_* plain functions, the writer's open, abort, write and close at slots
// 9, 10, 11 and 16), the ImageFormat base whose constructor and destructor
// are the host's, the ImageFormatHost slots 32, 47 and 49, and
// mem_alloc_image and mem_free_image.  This program defines them itself and
// exports them, so the plug-ins it loads take them from here: a library that
// reached the reader through a table, built the base itself or read a
// member of ours fails here.
//
// No header of include/ is used: the classes below are the contract's text.
// Each library is driven in a child process, so that a library that calls
// through a table the host does not have ends that child and not the whole
// program.
#include <gtest/gtest.h>

#include "pam_text.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#define PLAIN_HOST __attribute__((visibility("default")))

namespace {

// The child that drives a library reports each finding at once, one a line,
// to the test through this pipe.
int g_report_fd = 2;

void report(const std::string& what) {
    std::string line = what + "\n";
    for (size_t done = 0; done < line.size();) {
        ssize_t n = ::write(g_report_fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

// What the plug-ins did that the contract does not allow, seen by the host.
void fault(const std::string& what) { report("the host saw: " + what); }

// A table the host does not have: the first word of the host's reader points here,
// and every entry ends the child.
template <int Slot>
void table_trap() {
    report("the library called the reader through a table the host does not have (entry " + std::to_string(Slot) + ")");
    _exit(3);
}
template <int... Slot>
constexpr std::array<void (*)(), sizeof...(Slot)> traps(std::integer_sequence<int, Slot...>) {
    return {&table_trap<Slot>...};
}
const auto kTraps = traps(std::make_integer_sequence<int, 64>());

}  // namespace

// ---------------------------------------------------------------------------
// The host's records and classes, as its contract gives them
// ---------------------------------------------------------------------------

// The image record, as far as the plug-ins read and write it.
struct _image_str {
    int32_t width;
    int32_t height;
    int32_t channels;
    int32_t flags;
    void* data;
};

// KorvServices: image records with pixels; heap -1 from every reader.
PLAIN_HOST _image_str* mem_alloc_image(int width, int height, int channels, int depth_code, int heap) {
    if (heap != -1) fault("mem_alloc_image with heap " + std::to_string(heap));
    if (width <= 0 || height <= 0 || channels <= 0 || (depth_code != 0 && depth_code != 2)) return nullptr;
    size_t bytes = size_t(width) * size_t(height) * size_t(channels) * (depth_code == 2 ? 2 : 1);
    auto* image = static_cast<_image_str*>(std::malloc(sizeof(_image_str)));
    if (!image) return nullptr;
    *image = {width, height, channels, depth_code, std::malloc(bytes)};
    if (!image->data) {
        std::free(image);
        return nullptr;
    }
    return image;
}

PLAIN_HOST void mem_free_image(_image_str* image) {
    if (!image) return;
    std::free(image->data);
    std::free(image);
}

// KorvCore: the reader, plain functions over the file's bytes.
// Its first word is poisoned: a plug-in that takes it for a table pointer
// ends in table_trap.  set_position refuses a position beyond the end, and
// past the end read_file gives 0 and read_byte 0.
class fReadBuffer {
public:
    explicit fReadBuffer(std::string bytes) : bytes_(std::move(bytes)) {}

    PLAIN_HOST void set_endian(bool little);
    PLAIN_HOST size_t read_file(void* dst, size_t size, size_t count);
    PLAIN_HOST int read_byte();
    PLAIN_HOST int read_short();
    PLAIN_HOST unsigned int read_word();
    PLAIN_HOST int read_int();
    PLAIN_HOST bool skip_file(int64_t size, int64_t count);
    PLAIN_HOST bool set_position(int64_t position);

private:
    const void* poison_ = kTraps.data();
    std::string bytes_;
    size_t at_ = 0;
    bool little_ = true;
};

void fReadBuffer::set_endian(bool little) { little_ = little; }

size_t fReadBuffer::read_file(void* dst, size_t size, size_t count) {
    size_t total = size * count;
    if (total > bytes_.size() - at_) {
        at_ = bytes_.size();
        return 0;
    }
    std::memcpy(dst, bytes_.data() + at_, total);
    at_ += total;
    return total;
}

int fReadBuffer::read_byte() { return at_ < bytes_.size() ? uint8_t(bytes_[at_++]) : (at_ = bytes_.size(), 0); }

unsigned int fReadBuffer::read_word() {
    unsigned b0 = unsigned(read_byte()), b1 = unsigned(read_byte());
    return little_ ? (b0 | b1 << 8) : (b0 << 8 | b1);
}

int fReadBuffer::read_short() { return int16_t(uint16_t(read_word())); }

int fReadBuffer::read_int() {
    uint32_t b[4];
    for (uint32_t& v : b) v = uint32_t(read_byte());
    return int32_t(little_ ? (b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24) : (b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]));
}

bool fReadBuffer::skip_file(int64_t size, int64_t count) {
    int64_t target = int64_t(at_) + size * count;
    if (target < 0 || target > int64_t(bytes_.size())) {
        at_ = bytes_.size();
        return false;
    }
    at_ = size_t(target);
    return true;
}

bool fReadBuffer::set_position(int64_t position) {
    if (position < 0 || position > int64_t(bytes_.size())) return false;
    at_ = size_t(position);
    return true;
}

// KorvCore: the writer, with its four numbered slots; the
// other slots up to 16 are the host's own.  set_endian and put_* are plain
// functions.  Its bytes in front of the host's own state are poisoned.  A
// writer may be told to fail from a byte count on: write gives 0 from there
// and close non-zero.
class fWriteBuffer {
public:
#define WRITER_SLOT(n) \
    virtual int64_t Slot##n() { return fault("fWriteBuffer slot " #n), 0; }
    WRITER_SLOT(0) WRITER_SLOT(1) WRITER_SLOT(2) WRITER_SLOT(3) WRITER_SLOT(4) WRITER_SLOT(5)
    WRITER_SLOT(6) WRITER_SLOT(7) WRITER_SLOT(8)
    virtual bool open(const char* path, int flags, bool truncate) {  // slot 9
        if (flags != 0 || !truncate) fault("fWriteBuffer::open (path, " + std::to_string(flags) + ", false)");
        opened = path;
        open_ = true;
        return true;
    }
    virtual void abort(bool remove) {  // slot 10
        if (!remove) fault("fWriteBuffer::abort (false)");
        aborted = true;
        open_ = false;
    }
    virtual size_t write(const void* data, size_t size, size_t count) {  // slot 11
        size_t total = size * count;
        if (!open_ || bytes.size() + total > fail_from) return 0;
        bytes.append(static_cast<const char*>(data), total);
        return count;
    }
    WRITER_SLOT(12) WRITER_SLOT(13) WRITER_SLOT(14) WRITER_SLOT(15)
    virtual int close() {  // slot 16
        bool ok = open_ && bytes.size() <= fail_from && !failed_put_;
        open_ = false;
        closed = true;
        return ok ? 0 : -1;
    }
#undef WRITER_SLOT

    PLAIN_HOST void set_endian(bool little);
    PLAIN_HOST void put_byte(int value);
    PLAIN_HOST void put_short(int value);
    PLAIN_HOST void put_int(int value);

    unsigned char poison[64];
    std::string bytes, opened;
    size_t fail_from = SIZE_MAX;
    bool aborted = false, closed = false;

    fWriteBuffer() { std::memset(poison, 0xA5, sizeof poison); }

private:
    void put(const unsigned char* b, size_t n) {
        if (write(b, n, 1) != 1) failed_put_ = true;
    }
    bool open_ = false, little_ = true, failed_put_ = false;
};

void fWriteBuffer::set_endian(bool little) { little_ = little; }
void fWriteBuffer::put_byte(int value) {
    unsigned char b = uint8_t(value);
    put(&b, 1);
}
void fWriteBuffer::put_short(int value) {
    unsigned char b[2] = {uint8_t(little_ ? value : value >> 8), uint8_t(little_ ? value >> 8 : value)};
    put(b, 2);
}
void fWriteBuffer::put_int(int value) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(uint32_t(value) >> (little_ ? 8 * i : 24 - 8 * i));
    put(b, 4);
}

// The host object of ImageFormatMain and of every read and
// write, with its slots 32, 47 and 49; the others are the host's own.
class ImageFormat;
class ImageFormatHost {
public:
#define HOST_SLOT(n) \
    virtual void Slot##n() { fault("ImageFormatHost slot " #n); }
    HOST_SLOT(0) HOST_SLOT(1) HOST_SLOT(2) HOST_SLOT(3) HOST_SLOT(4) HOST_SLOT(5) HOST_SLOT(6) HOST_SLOT(7)
    HOST_SLOT(8) HOST_SLOT(9) HOST_SLOT(10) HOST_SLOT(11) HOST_SLOT(12) HOST_SLOT(13) HOST_SLOT(14) HOST_SLOT(15)
    HOST_SLOT(16) HOST_SLOT(17) HOST_SLOT(18) HOST_SLOT(19) HOST_SLOT(20) HOST_SLOT(21) HOST_SLOT(22) HOST_SLOT(23)
    HOST_SLOT(24) HOST_SLOT(25) HOST_SLOT(26) HOST_SLOT(27) HOST_SLOT(28) HOST_SLOT(29) HOST_SLOT(30) HOST_SLOT(31)
    virtual int GetOutputChannels() { return output_channels; }  // slot 32
    HOST_SLOT(33) HOST_SLOT(34) HOST_SLOT(35) HOST_SLOT(36) HOST_SLOT(37) HOST_SLOT(38) HOST_SLOT(39)
    HOST_SLOT(40) HOST_SLOT(41) HOST_SLOT(42) HOST_SLOT(43) HOST_SLOT(44) HOST_SLOT(45) HOST_SLOT(46)
    virtual void SetError(int code) { errors.push_back(code); }  // slot 47
    HOST_SLOT(48)
    virtual void RegisterFormat(ImageFormat* format) { registered = format; }  // slot 49
#undef HOST_SLOT

    int output_channels = 4;
    std::vector<int> errors;
    ImageFormat* registered = nullptr;
};

// KorvServices: the base of every format object.  Its
// constructor and destructor are the host's: this one marks its word and
// counts both.
constexpr uint64_t kHostWord = 0x484f5354574f5244;  // "HOSTWORD"
int g_bases_built = 0, g_bases_ended = 0;

class ImageFormat {
public:
    PLAIN_HOST ImageFormat();
    virtual void DeleteSelf(int flags) = 0;                                                          // slot 0
    virtual const char* GetFormatName() = 0;                                                         // slot 1
    virtual const char* GetExtensions() = 0;                                                         // slot 2
    virtual _image_str* ReadImage(ImageFormatHost* host, const char* path, fReadBuffer* in) = 0;      // slot 3
    virtual bool WriteImage(ImageFormatHost* host, const char* path, fWriteBuffer* out, _image_str* image) = 0;  // slot 4
    uint64_t Word() const { return word_; }

protected:
    PLAIN_HOST ~ImageFormat();

private:
    uint64_t word_;
};

ImageFormat::ImageFormat() : word_(kHostWord) { ++g_bases_built; }
ImageFormat::~ImageFormat() { ++g_bases_ended; }

// ---------------------------------------------------------------------------
// The test
// ---------------------------------------------------------------------------

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}
std::string bin_dir() { return env_or("KORV_BIN_DIR", "."); }
std::string fixtures_dir() { return env_or("KORV_SOURCE_DIR", ".") + "/tests/formats/fixtures"; }

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A picture as rows from the top, samples widened to 16 bits.
struct Picture {
    int width = 0, height = 0, channels = 0, maxval = 0;
    std::vector<uint16_t> samples;
    bool operator==(const Picture&) const = default;
};

Picture from_pam(const std::string& data) {
    fmt_test::PamText text = fmt_test::parse_pam_text(data);
    if (!text.error.empty()) return {};
    return {text.width, text.height, text.channels, text.maxval, std::move(text.samples)};
}

Picture from_image(const _image_str* image) {
    Picture p{image->width, image->height, image->channels, (image->flags & 7) == 2 ? 65535 : 255, {}};
    size_t row = size_t(p.width) * p.channels;
    for (int r = 0; r < p.height; ++r) {
        size_t y = (image->flags & 0x800) ? size_t(r) : size_t(p.height - 1 - r);
        for (size_t i = 0; i < row; ++i)
            p.samples.push_back(p.maxval > 255 ? static_cast<const uint16_t*>(image->data)[y * row + i]
                                               : static_cast<const uint8_t*>(image->data)[y * row + i]);
    }
    return p;
}

std::string describe(const Picture& p) {
    return std::to_string(p.width) + "x" + std::to_string(p.height) + "x" + std::to_string(p.channels) + "/" +
           std::to_string(p.maxval);
}

struct Library {
    const char* file;
    const char* name;
    const char* extensions;
    const char* fixture_prefix;
    bool writes;
};

void PrintTo(const Library& lib, std::ostream* out) { *out << lib.file; }

// What one child found; empty when all went as the contract says.
using Findings = std::vector<std::string>;

// Drives one library, reporting what does not go as the contract says.
void drive(const Library& lib) {
    auto fail = [](const std::string& what) { report(what); };
    void* handle = dlopen((bin_dir() + "/" + lib.file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail(std::string("cannot load: ") + dlerror());
    auto main_entry = reinterpret_cast<int (*)(ImageFormatHost*)>(dlsym(handle, "ImageFormatMain"));
    if (!main_entry) return fail("no ImageFormatMain");

    ImageFormatHost host;
    if (main_entry(&host) != 1 || !host.registered) return fail("ImageFormatMain registered no format");
    ImageFormat* format = host.registered;
    if (g_bases_built != 1) fail("the base was built by the host's constructor " + std::to_string(g_bases_built) + " times");
    if (format->Word() != kHostWord) fail("the base's word is not the one the host's constructor set");
    if (std::string(format->GetFormatName()) != lib.name) fail(std::string("name ") + format->GetFormatName());
    if (std::string(format->GetExtensions()) != lib.extensions) fail(std::string("extensions ") + format->GetExtensions());

    // Every fixture of the library's formats reads to its picture.
    int read = 0;
    std::vector<std::filesystem::path> fixtures;
    for (auto& e : std::filesystem::directory_iterator(fixtures_dir()))
        if (e.path().filename().string().rfind(lib.fixture_prefix, 0) == 0 && e.path().extension() != ".pam")
            fixtures.push_back(e.path());
    std::sort(fixtures.begin(), fixtures.end());
    std::vector<std::pair<std::string, _image_str*>> images;
    for (auto& path : fixtures) {
        fReadBuffer in(file_bytes(path));
        _image_str* image = format->ReadImage(&host, path.c_str(), &in);
        Picture want = from_pam(file_bytes(std::filesystem::path(path).replace_extension(".pam")));
        if (!image) {
            fail(path.filename().string() + ": not read");
            continue;
        }
        Picture got = from_image(image);
        if (!(got == want))
            fail(path.filename().string() + ": read as " + describe(got) + " unlike its picture " + describe(want));
        ++read;
        images.emplace_back(path.filename().string(), image);
    }
    if (read == 0) fail("no fixture read");

    // A file cut short is refused, not read past its end.
    if (!fixtures.empty()) {
        std::string whole = file_bytes(fixtures.front());
        host.errors.clear();
        fReadBuffer cut(whole.substr(0, whole.size() / 2));
        _image_str* image = format->ReadImage(&host, "cut", &cut);
        if (image) {
            fail(fixtures.front().filename().string() + " cut in half: read");
            mem_free_image(image);
        }
    }

    if (lib.writes) {
        // Each picture written through the plain writer reads back the same.
        for (auto& [name, image] : images) {
            fWriteBuffer out;
            host.output_channels = image->channels;
            if (!format->WriteImage(&host, "/nonexistent/out", &out, image)) {
                // A writer may refuse what its format cannot hold (16-bit
                // samples in TGA or BMP, 2 channels in BMP).
                if (out.aborted || !out.bytes.empty()) fail(name + ": written, then refused");
                continue;
            }
            if (out.aborted) fail(name + ": written and aborted");
            fReadBuffer back(out.bytes);
            _image_str* again = format->ReadImage(&host, "back", &back);
            if (!again) {
                fail(name + ": what was written does not read back");
                continue;
            }
            Picture want = from_image(image), got = from_image(again);
            if (std::string(lib.name) == "Windows BMP" && want.channels == 4) {
                // BMP files hold three channels.
                Picture three{want.width, want.height, 3, want.maxval, {}};
                for (size_t i = 0; i < want.samples.size(); ++i)
                    if (i % 4 != 3) three.samples.push_back(want.samples[i]);
                want = three;
            }
            if (!(got == want)) fail(name + ": written and read back as " + describe(got) + ", not " + describe(want));
            mem_free_image(again);
        }
        // A write that fails part way is reported as failed and dropped.
        if (!images.empty()) {
            _image_str* image = images.front().second;
            fWriteBuffer out;
            out.fail_from = 20;  // past the TGA header, inside the SGI and BMP ones
            if (format->WriteImage(&host, "/nonexistent/out", &out, image))
                fail(images.front().first + ": a write that failed passed for written");
            if (!out.aborted) fail(images.front().first + ": a failed write was not aborted");
        }
    }
    for (auto& [name, image] : images) mem_free_image(image);

    // Slot 0 with flag 1 ends the object through the host's destructor.
    format->DeleteSelf(1);
    if (g_bases_ended != 1) fail("the base was ended by the host's destructor " + std::to_string(g_bases_ended) + " times");
}

// Runs `body` in a child; what it reported, and how it ended when not
// normally.
Findings in_child(const std::function<void()>& body) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {"no pipe"};
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        g_report_fd = pipe_fds[1];
        body();
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    Findings found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) found.push_back(line);
    if (WIFSIGNALED(status)) found.push_back("the library's child ended by signal " + std::to_string(WTERMSIG(status)));
    else if (WEXITSTATUS(status) != 0) found.push_back("the library's child exited with " + std::to_string(WEXITSTATUS(status)));
    return found;
}

class PlainHost : public testing::TestWithParam<Library> {};

TEST_P(PlainHost, ReadsAndWritesThroughTheHostsFunctionsAndBase) {
    const Library lib = GetParam();
    Findings found = in_child([&] { drive(lib); });
    std::string all;
    for (auto& f : found) all += "\n  " + f;
    EXPECT_TRUE(found.empty()) << lib.file << ":" << all;
}

INSTANTIATE_TEST_SUITE_P(Pixio, PlainHost,
                         testing::Values(Library{"Pixio_tga.so", "TGA", "tga,vda,icb,vst", "tga_", true},
                                         Library{"Pixio_sgi.so", "SGI-RGB", "rgb,sgi", "sgi_", true},
                                         Library{"Pixio_bmp.so", "Windows BMP", "bmp", "bmp_", true},
                                         Library{"Pixio_p.so", "Autodesk thumbnail", "p", "p_", false}),
                         [](const testing::TestParamInfo<Library>& info) {
                             std::string n = info.param.file;
                             return n.substr(0, n.find('.'));
                         });

// The slots of this host's tables are where the contract puts them (on this
// ABI a pointer to a virtual operation holds its byte offset in the table
// plus one).
template <class F>
int slot_of(F f) {
    uintptr_t word[2];
    std::memcpy(word, &f, sizeof word);
    return (word[0] & 1) ? int((word[0] - 1) / 8) : -1;
}

TEST(PlainHost, ItsTablesHaveTheFixedSlots) {
    EXPECT_EQ(slot_of(&ImageFormatHost::GetOutputChannels), 32);
    EXPECT_EQ(slot_of(&ImageFormatHost::SetError), 47);
    EXPECT_EQ(slot_of(&ImageFormatHost::RegisterFormat), 49);
    EXPECT_EQ(slot_of(&fWriteBuffer::open), 9);
    EXPECT_EQ(slot_of(&fWriteBuffer::abort), 10);
    EXPECT_EQ(slot_of(&fWriteBuffer::write), 11);
    EXPECT_EQ(slot_of(&fWriteBuffer::close), 16);
    EXPECT_EQ(slot_of(&ImageFormat::ReadImage), 3);
    EXPECT_EQ(slot_of(&ImageFormat::WriteImage), 4);
    EXPECT_EQ(slot_of(&fReadBuffer::read_file), -1);
    EXPECT_EQ(slot_of(&fWriteBuffer::put_byte), -1);
}

}  // namespace
