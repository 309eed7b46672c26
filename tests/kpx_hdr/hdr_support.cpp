/*
 * Keeps the state the Radiance HDR tests share and the helpers they call. The plug-in, a started
 * host and a fresh folder under /tmp live in one World, built on the first call to plugin(),
 * host() or scratch() and deleted by a global test environment after the last test. Decoder owns
 * one host node and runs the plug-in's actions on it; ReadHeader fills the kept header record,
 * which ReadPixels reads first and ConvertGpu relies on for its target size. The rest write and
 * read scratch files, run shell tools and turn their output, or stored RGBE bytes, into float RGB.
 */
#include "hdr_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvcore/korvcore.h"

namespace hdrtest {

namespace {

// A failure to load the plug-in or start the host aborts the whole program, as every test needs
// both; without KORV_BIN_DIR the plug-in is looked for in the current folder.
struct World {
    std::unique_ptr<kpxhost::Plugin> plugin;
    kpxhost::Host host;
    std::string folder;
    World() {
        std::string error;
        const char* dir = std::getenv("KORV_BIN_DIR");
        plugin = kpxhost::Plugin::Load(std::string(dir ? dir : ".") + "/KpxRadianceHdr.kpx", error);
        if (!plugin) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        if (!host.Start(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::abort();
        }
        char pattern[] = "/tmp/kpx_hdr_XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        folder = pattern;
    }
    ~World() {
        std::error_code ignored;
        // The error_code overload keeps remove_all from throwing out of the destructor when the
        // folder is gone or cannot be removed.
        std::filesystem::remove_all(folder, ignored);
    }
};

// A pointer rather than a static object, so the World is destroyed in TearDown; a call to world()
// after that would build a new one.
World* g_world = nullptr;

World& world() {
    if (!g_world) g_world = new World();
    return *g_world;
}

// The host (and with it the graphics context and the plug-in) goes after the
// last test, while the program still runs.
class WorldEnvironment : public testing::Environment {
public:
    void TearDown() override {
        delete g_world;
        g_world = nullptr;
    }
};
// Registered during static initialisation, before RUN_ALL_TESTS runs; Google Test takes ownership
// of the environment object.
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new WorldEnvironment);

}  // namespace

kpxhost::Plugin& plugin() { return *world().plugin; }
kpxhost::Host& host() { return world().host; }

Decoder::Decoder(const kpxhost::Plugin& library) {
    std::string error;
    node_ = host().NewNode(library, error);
    if (!node_) ADD_FAILURE() << error;
}

Decoder::~Decoder() {
    if (node_) host().DeleteNode(node_);
}

bool Decoder::ReadHeader(const std::string& path) {
    header = KpxFileInfo{};
    header.path = path.c_str();
    // Values the decoder must overwrite, or leave alone where it says so.
    header.pixel_aspect = 7.0;
    header.out_120 = 99;
    bool ok = Action(KPX_ACTION_READ_HEADER, &header);
    // The path points into the caller's string only for the duration of the action; clearing it
    // keeps the stored record from holding a dangling pointer.
    header.path = nullptr;
    return ok;
}

bool Decoder::ReadPixels(const std::string& path, std::vector<uint8_t>& pixels) {
    if (!ReadHeader(path)) return false;
    // One RGBE quadruple per stored pixel, e.g. 10 x 3 gives 120 bytes, all set to 0xCD so bytes
    // the decoder leaves alone are recognisable; the sizes are multiplied as size_t.
    pixels.assign(size_t(header.file_width) * size_t(header.file_height) * 4, 0xCD);
    return ReadPixelsInto(path, pixels.data(), int64_t(pixels.size()));
}

// Relies on the header state left in the node by an earlier ReadHeader; the record itself carries
// only the path and the buffer.
bool Decoder::ReadPixelsInto(const std::string& path, uint8_t* buffer, int64_t size) const {
    KpxReadPixels record{};
    record.path = path.c_str();
    record.buffer = buffer;
    record.buffer_size = size;
    return Action(KPX_ACTION_READ_PIXELS, &record);
}

bool Decoder::ConvertGpu(const std::vector<uint8_t>& pixels, std::vector<float>& rgba) {
    // The target takes the image size from the header, with four float channels and the alpha
    // flag, so ConvertGpu needs a successful ReadHeader first.
    _image_str format{header.image_width, header.image_height, 4, int(IMAGE_DEPTH_FLOAT) | int(IMAGE_FLAG_ALPHA),
                      nullptr};
    RBTextureRef* target = RBTextureRef::NewRef(&format, "hdr test", KrRenderBuffer::get_render_format());
    if (!target || !target->Allocate()) return false;
    // Something to overwrite, so that an empty draw shows.
    target->Bind();
    const float grey[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    GfxClearBackground(krgfxw::CLEAR_COLOUR, grey, 1.0f, 0);
    target->UnBind(true);
    KpxConvertGpu record{};
    record.pixels = const_cast<uint8_t*>(pixels.data());
    record.target = target;
    bool ok = Action(KPX_ACTION_CONVERT_GPU, &record);
    // The target is read back even when the action failed, so rgba may then still hold the grey
    // clear colour; only both steps succeeding gives true.
    rgba.assign(size_t(format.width) * size_t(format.height) * 4, 0.f);
    bool read = target->ReadPixels(rgba.data());
    target->Release();
    return ok && read;
}

std::string scratch(const std::string& name) { return world().folder + "/" + name; }

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool run(const std::string& command, std::string* output) {
    // popen captures standard output only, so callers add 2>&1 where they want errors too; pclose
    // returns the wait status, which is 0 only for a normal exit with code 0.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = pclose(pipe);
    if (output) *output = text;
    return status == 0;
}

bool have_tool(const char* name) { return run(std::string("command -v ") + name + " >/dev/null 2>&1"); }

void rgbe_to_float(const uint8_t* rgbe, float* rgb) {
    if (rgbe[3] == 0) {
        rgb[0] = rgb[1] = rgb[2] = 0.f;
        return;
    }
    // The mantissa times 2^(E - 136), that is 2^(E - 128) / 256: {1, 2, 3, 136} gives 1, 2, 3 and
    // {128, 64, 0, 128} gives 0.5, 0.25, 0.
    for (int i = 0; i < 3; ++i) rgb[i] = std::ldexp(float(rgbe[i]), int(rgbe[3]) - 136);
}

bool oiio_read(const std::string& path, int width, int height, std::vector<float>& rgb) {
    std::string text;
    if (!run("oiiotool --dumpdata '" + path + "'", &text)) return false;
    // Prefilled with -1 so an unlisted pixel stays visible; lines not of the form Pixel (x, y): r
    // g b, such as oiiotool's header lines, are skipped, a coordinate outside the image fails the
    // read, and success needs as many pixel lines as pixels.
    rgb.assign(size_t(width) * size_t(height) * 3, -1.f);
    std::istringstream lines(text);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        int x, y;
        float r, g, b;
        if (std::sscanf(line.c_str(), " Pixel (%d, %d): %f %f %f", &x, &y, &r, &g, &b) != 5) continue;
        if (x < 0 || y < 0 || x >= width || y >= height) return false;
        float* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
        p[0] = r;
        p[1] = g;
        p[2] = b;
        ++seen;
    }
    return seen == width * height;
}

bool magick_read(const std::string& path, int width, int height, std::vector<float>& rgb) {
    const std::string pfm = path + ".pfm";
    if (!run("convert '" + path + "' '" + pfm + "'")) return false;
    std::string bytes = read_file(pfm);
    // "PF", then width and height, then the scale (negative: little-endian,
    // positive: big-endian);
    // lines starting with '#' are comments.
    std::istringstream in(bytes);
    std::string token;
    std::vector<std::string> fields;
    // Takes the first four whitespace-separated tokens; a token starting with '#' drops the rest
    // of its line.
    while (fields.size() < 4 && in >> token) {
        if (token[0] == '#') {
            std::string rest;
            std::getline(in, rest);
            continue;
        }
        fields.push_back(token);
    }
    if (fields.size() < 4 || fields[0] != "PF" || std::stoi(fields[1]) != width || std::stoi(fields[2]) != height)
        return false;
    const bool big_endian = std::stod(fields[3]) > 0;
    in.get();  // the one white-space character after the scale
    size_t start = size_t(in.tellg());
    size_t count = size_t(width) * size_t(height) * 3;
    // Three 4-byte floats per pixel must fit after the header: 40 x 7 needs 3360 bytes.
    if (bytes.size() < start + count * 4) return false;
    rgb.assign(count, 0.f);
    // PFM rows run bottom to top.
    for (int y = 0; y < height; ++y)
        for (size_t i = 0; i < size_t(width) * 3; ++i) {
            unsigned char b[4];
            std::memcpy(b, bytes.data() + start + (size_t(y) * size_t(width) * 3 + i) * 4, 4);
            // Big-endian samples are byte-reversed; little-endian ones are copied as stored.
            if (big_endian) {
                std::swap(b[0], b[3]);
                std::swap(b[1], b[2]);
            }
            // File row y lands in row height - 1 - y, so with height 7 the first stored row
            // becomes the last.
            std::memcpy(&rgb[size_t(height - 1 - y) * size_t(width) * 3 + i], b, 4);
        }
    return true;
}

}  // namespace hdrtest
