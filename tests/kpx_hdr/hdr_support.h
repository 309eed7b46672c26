// Shared pieces of the Radiance HDR decoder tests: the loaded plug-in and
// the host around it, files in a scratch folder, the outside tools, and the
// reference conversion of stored RGBE pixels.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kpx/korvservices.h"
#include "korvcore/korvcore.h"
#include "kpxhost.h"
#include "message_capture.h"

namespace hdrtest {

// The plug-in and host of the test program (loaded and started on first use).
kpxhost::Plugin& plugin();
kpxhost::Host& host();

// A decoder node with its instance; destroyed (action 1) with the object.
class Decoder {
public:
    // A node of the test program's plug-in, or of another loaded copy.
    explicit Decoder(const kpxhost::Plugin& library = plugin());
    ~Decoder();
    KpxFXNode* node() const { return node_; }
    KpxInformation* info() const { return node_->GetInformation(); }
    bool Action(int action, void* data) const { return node_->LumethAction(info(), action, data); }
    // Action 8 on a path; the record is kept for inspection.
    bool ReadHeader(const std::string& path);
    KpxFileInfo header{};
    // Actions 8 and 9: the stored pixels of a file (rows in file order).
    bool ReadPixels(const std::string& path, std::vector<uint8_t>& pixels);
    // Action 9 alone: the pixels of `path` into `size` bytes at `buffer`.
    bool ReadPixelsInto(const std::string& path, uint8_t* buffer, int64_t size) const;
    // Action 20 into a float target of the header's size; RGBA rows bottom first.
    bool ConvertGpu(const std::vector<uint8_t>& pixels, std::vector<float>& rgba);

private:
    KpxFXNode* node_ = nullptr;
};

// A scratch folder for the test program, removed at exit.
std::string scratch(const std::string& name);
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// Runs a shell command; its standard output, and whether it exited with 0.
bool run(const std::string& command, std::string* output = nullptr);
bool have_tool(const char* name);

// Float RGB of stored RGBE pixels as the format defines them: mantissa x
// 2^(E - 136), E = 0 black.
void rgbe_to_float(const uint8_t* rgbe, float* rgb);

// What OpenImageIO reads from a file: RGB per pixel, top row first.
bool oiio_read(const std::string& path, int width, int height, std::vector<float>& rgb);
// What ImageMagick reads from a file (through PFM): RGB per pixel, top row first.
bool magick_read(const std::string& path, int width, int height, std::vector<float>& rgb);

// The plug-in tests' collector of KorvCore messages.
using ::MessageCapture;

}  // namespace hdrtest
