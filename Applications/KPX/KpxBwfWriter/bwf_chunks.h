// Broadcast Wave file pieces: the fmt, bext and iXML chunk bodies, the file
// header (RIFF, switching to RF64 with a ds64 chunk beyond 4 GiB) and the
// timing arithmetic that ties audio samples to video frames.
//
// Everything here is pure: no host, no files.  The plug-in (bwf_writer.cpp)
// gathers the inputs from the host and writes the results.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace bwf {

constexpr int kMaxChannels = 64;
constexpr uint32_t kFloatFlag = 0x80;     // audio flag bit: floating-point samples
constexpr size_t kBextSize = 858;         // bext body, version 1 layout
constexpr size_t kDescriptionSize = 256;  // bext Description field
constexpr size_t kSceneTextMax = 31;      // scene, take and tape are cut to this
constexpr int kMaxFrameRate = 100000;     // frame rates are accepted up to this
constexpr const char* kOriginator = "Korvane Lumeth";
constexpr uint32_t kDs64Size = 28;        // ds64 body with an empty table; JUNK the same

// A frame rate as a fraction: R = round(r), M = round(1000 * R / r); the
// fraction is R / (M / 1000) when M is a multiple of 1000, else 1000 R / M.
struct RateFraction {
    int64_t numerator = 0;
    int64_t denominator = 1;
    int64_t m = 1000;  // M, also used for the timestamp rate
};

// True when `r` can serve as a frame rate: finite, and round(r) between 1
// and kMaxFrameRate.
bool valid_frame_rate(double r);
RateFraction rate_fraction(double r);
// The rate the time reference counts in: rate * M / 1000 when the sample
// rate is a multiple of 1000 (48000 at 29.97 fps gives 48048), else rate.
uint64_t timestamp_rate(uint32_t rate, int64_t m);
// Samples since midnight for a "%d:%d:%d:%d" timecode (hours, minutes,
// seconds, frames); 0 when the text is no such timecode or is negative.
uint64_t time_reference(const char* timecode, uint64_t k, double r);
// First sample of frame `f` at frame rate `r`: round(rate * f / r).
int64_t frame_first_sample(uint32_t rate, double f, double r);

// Cuts a text to at most `max` bytes without splitting a UTF-8 character.
std::string cut_text(const char* text, size_t max);

// The `fmt ` body: 16 bytes for integer samples (tag 1), 18 for floating
// point (tag 3, with an extension size of 0).
std::vector<uint8_t> format_body(uint32_t audio_flags, int channels, uint32_t rate, int bits,
                                 int bytes_per_sample);

// What the bext and iXML chunks describe.
struct Metadata {
    std::tm local_time{};         // origination date and time
    std::string scene, take, tape;
    double frame_rate = 25.0;     // r
    uint32_t rate = 48000;        // sample rate, rounded
    int bits = 16;
    int channels = 2;
    uint64_t time_reference = 0;
    uint64_t timestamp_rate = 48000;
    RateFraction fraction;
    std::vector<std::string> track_names;  // per channel; "" when the track has no name
};

std::vector<uint8_t> bext_body(const Metadata& meta);
// The iXML text, made even by one trailing blank.
std::string ixml_body(const Metadata& meta);

// The header from the start of the file to the data chunk's size field.
// RIFF size is file_length - 8 (0xFFFFFFFF while file_length is 8 or less);
// beyond 0xFFFFFFFF the file is RF64, the sizes move into ds64 and the RIFF
// and data sizes read 0xFFFFFFFF.  The header has the same length either way.
std::vector<uint8_t> file_header(uint64_t file_length, uint64_t data_size, uint32_t block_align,
                                 const std::vector<uint8_t>& format, const std::vector<uint8_t>& bext,
                                 const std::string& ixml);

}  // namespace bwf
