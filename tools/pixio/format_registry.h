// The host's side of the image-format plug-ins: loads each plug-in library,
// keeps the format object it registers, and reads and writes images through
// them.  Used by the pixio program and by the format tests.
#pragma once

#include "imageformat/imageformat.h"

#include <memory>
#include <string>
#include <vector>

namespace pixio {

// The host object one read or write goes through: remembers the error code
// the plug-in gives and answers the output-channel question.
class Host final : public ImageFormatHost {
public:
    explicit Host(int output_channels = 4) : output_channels_(output_channels) {}
    int GetOutputChannels() override { return output_channels_; }
    void SetError(int code) override { error_ = code; }
    void RegisterFormat(ImageFormat* format) override { registered_ = format; }

    int error() const { return error_; }
    void clear_error() { error_ = 0; }
    ImageFormat* take_registered() {
        ImageFormat* f = registered_;
        registered_ = nullptr;
        return f;
    }

private:
    int output_channels_;
    int error_ = 0;
    ImageFormat* registered_ = nullptr;
};

// One loaded plug-in and its format object.
struct Plugin {
    std::string library;  // file the plug-in was loaded from
    void* handle = nullptr;
    ImageFormat* format = nullptr;
};

class FormatRegistry {
public:
    FormatRegistry() = default;
    FormatRegistry(const FormatRegistry&) = delete;
    FormatRegistry& operator=(const FormatRegistry&) = delete;
    ~FormatRegistry();

    // Loads one plug-in library; false (with `why`) when it cannot be loaded,
    // lacks ImageFormatMain or registers nothing.
    bool load(const std::string& library, std::string* why);
    // Loads every Pixio_*.so of a folder; the number loaded.
    int load_folder(const std::string& folder);

    const std::vector<Plugin>& plugins() const { return plugins_; }
    // The format whose extension list holds the path's extension (case
    // ignored), or whose name equals `name`; null when none.
    ImageFormat* for_path(const std::string& path) const;
    ImageFormat* by_name(const std::string& name) const;

private:
    std::vector<Plugin> plugins_;
};

// Reads a file through a format; null with host.error() set on failure.
_image_str* read_image(ImageFormat* format, Host& host, const std::string& path);
// Writes through a format and finishes the file: the output is renamed into
// place only when the writer succeeded, else nothing is left.  True when the
// file is written.
bool write_image(ImageFormat* format, Host& host, const std::string& path, _image_str* image);

// Writes an image as PAM (8- or 16-bit samples, top row first) or, for 1 and
// 3 channels, as little-endian PFM (bottom row first, samples scaled to
// 0..1).  False when the file cannot be written or the image does not fit.
bool dump_pam(const _image_str* image, const std::string& path);
bool dump_pfm(const _image_str* image, const std::string& path);

}  // namespace pixio
