// Radiance RGBE reading: header, resolution line, pixel data and preview.
#include "rgbe_reader.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "korvcore/korvcore.h"
#include "kpx/korvservices.h"

namespace kpxhdr {

namespace {

constexpr size_t kLineLength = 511;

// One line of at most 511 characters, without its line end; the rest of a
// longer line is skipped.  False at the end of the file.
bool read_line(FILE* file, char (&line)[kLineLength + 1]) {
    // fgets stores at most 511 characters plus the terminator. A buffer with no '\n' at its end
    // means either a longer line, whose rest the loop below discards up to its newline, or a last
    // line with no newline. A line of exactly 511 characters has only its newline consumed by that
    // loop.
    if (!std::fgets(line, sizeof line, file)) return false;
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
        line[--n] = '\0';
    } else {
        int c;
        while ((c = std::fgetc(file)) != EOF && c != '\n') {
        }
    }
    // A carriage return is stripped after the newline, so lines ending in CR LF give the same text
    // as lines ending in LF.
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    return true;
}

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The value of a header line after its name, with trailing blanks removed.
void trim_end(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) text[--n] = '\0';
}

bool parse_double(const char* text, double& value) {
    char* end = nullptr;
    // strtod sets errno only on a range error, so errno is cleared first to keep a stale ERANGE
    // from rejecting a good value. Values that overflow, text with no number, and infinities or
    // NaN all leave `value` untouched.
    errno = 0;
    double v = std::strtod(text, &end);
    if (end == text || errno == ERANGE || !std::isfinite(v)) return false;
    value = v;
    return true;
}

// A whole number field: optional '+', then digits only.
bool parse_count(const char* text, int64_t& value) {
    // The first character must be a digit, which rejects an empty field and any sign but '+'; a
    // negative size never parses.
    if (*text == '+') ++text;
    if (*text < '0' || *text > '9') return false;
    int64_t v = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9') return false;
        v = v * 10 + (*text - '0');
        // v is at most INT32_MAX before each step, so v * 10 + 9 cannot overflow int64_t.
        // "2147483647" passes; "2147483648" fails on its last digit.
        if (v > INT32_MAX) return false;
    }
    value = v;
    return true;
}

void apply_gamma(const char* value, Header& header) {
    double g;
    // GAMMA holds the encoding exponent, and its reciprocal picks the transfer. For example,
    // 0.4545 gives t of about 2.2, so transfer 3. A t outside the three 0.1-wide bands, a zero, or
    // an unparsable value leaves the transfer as it was.
    if (!parse_double(value, g) || g == 0.0) return;
    double t = 1.0 / g;
    if (std::fabs(t - 2.2) < 0.1)
        header.transfer = 3;
    else if (std::fabs(t - 2.4) < 0.1)
        header.transfer = 4;
    else if (std::fabs(t - 2.6) < 0.1)
        header.transfer = 5;
}

// True when the primaries match one of the host's colour spaces (which then
// becomes the header's).
bool apply_primaries(const char* value, Header& header) {
    double file_xy[8];
    const char* p = value;
    // Exactly eight numbers are required, read as four x,y pairs in the file's order; any text
    // after the eighth is ignored.
    for (int i = 0; i < 8; ++i) {
        char* end = nullptr;
        file_xy[i] = std::strtod(p, &end);
        if (end == p || !std::isfinite(file_xy[i])) return false;
        p = end;
    }
    int count = cspace_get_count();
    for (int index = 0; index < count; ++index) {
        int id = 0;
        const char* label = nullptr;
        // Host entries without a label or chromaticities are skipped. The first entry whose eight
        // values all lie within 0.01 of the file's wins, so the host's index order settles
        // near-ties.
        if (cspace_get_label_from_index(index, &id, &label) < 0) continue;
        float xy[8];
        if (!cspace_get_chromaticities_from_id(id, xy)) continue;
        bool match = true;
        for (int i = 0; i < 8 && match; ++i) match = std::fabs(double(xy[i]) - file_xy[i]) <= 0.01;
        if (match) {
            header.colour_space = id;
            return true;
        }
    }
    return false;
}

}  // namespace

uint64_t stored_bytes(int64_t width, int64_t height) { return image_pixel_bytes(width, height, 4, IMAGE_DEPTH_8); }

bool parse_resolution(const char* line, int& width, int& height, bool& top_first) {
    char copy[kLineLength + 1];
    // Copying through snprintf turns a null line into "" and cuts a longer one to 511 characters
    // before strtok_r writes into the copy.
    std::snprintf(copy, sizeof copy, "%s", line ? line : "");
    const char* fields[4];
    int count = 0;
    char* save = nullptr;
    for (char* field = strtok_r(copy, " \t\r\n", &save); field; field = strtok_r(nullptr, " \t\r\n", &save)) {
        // Only the first four fields are used; any further ones are ignored.
        if (count == 4) break;
        fields[count++] = field;
    }
    if (count < 4) return false;
    int64_t first = 0, second = 0;
    if (!parse_count(fields[1], first) || !parse_count(fields[3], second)) return false;
    // A 'Y' as the first field's second character means the first number is the height. For "-Y
    // 768 +X 1024" that gives height 768, width 1024 and top_first true from the '-'. Otherwise
    // the sizes swap roles and the sign is taken from the third field.
    if (fields[0][0] != '\0' && fields[0][1] == 'Y') {
        height = static_cast<int>(first);
        width = static_cast<int>(second);
        top_first = fields[0][0] == '-';
    } else {
        width = static_cast<int>(first);
        height = static_cast<int>(second);
        top_first = fields[2][0] == '-';
    }
    return true;
}

HeaderResult read_header(FILE* file, const char* path, Header& header, const Messages& messages) {
    char line[kLineLength + 1];
    // A missing magic line only warns, and parsing goes on with whatever that first line was.
    if (!read_line(file, line) || !(starts_with(line, "#?RADIANCE") || starts_with(line, "#?RGBE"))) {
        if (messages.warning) messages.warning("Radiance HDR: Not a Radiance HDR file: %s", path);
    }
    bool primaries_matched = false;
    // Header variables end at the first empty line; the end of the file also ends them, after
    // which the resolution read fails.
    while (read_line(file, line) && line[0] != '\0') {
        if (starts_with(line, "FORMAT=")) {
            char* value = line + 7;
            trim_end(value);
            if (std::strcmp(value, "32-bit_rle_rgbe") == 0) {
                header.format = FORMAT_RGBE;
            } else if (std::strcmp(value, "32-bit_rle_xyze") == 0) {
                header.format = FORMAT_XYZE;
                // XYZ is set only when no earlier PRIMARIES line matched; a matching PRIMARIES
                // line later in the header still replaces it.
                if (!primaries_matched) header.colour_space = kColourSpaceXyz;
            }
        } else if (starts_with(line, "GAMMA=")) {
            apply_gamma(line + 6, header);
        } else if (starts_with(line, "PRIMARIES=")) {
            if (apply_primaries(line + 10, header)) primaries_matched = true;
        } else if (starts_with(line, "PIXASPECT=")) {
            // Only a usable aspect is taken; the host stores it negated.
            double p;
            if (parse_double(line + 10, p) && p > 0.0) header.pixel_aspect = p;
        }
    }

    int width = 0, height = 0;
    bool top_first = header.top_first;
    bool resolution = read_line(file, line) && parse_resolution(line, width, height, top_first);
    // No image is left described by a header that failed.
    header.width = 0;
    header.height = 0;
    if (!resolution) {
        if (messages.error) messages.error("Radiance HDR: Invalid resolution line: %s", path);
        return HEADER_NO_RESOLUTION;
    }
    header.top_first = top_first;
    // A size for which stored_bytes gives zero is refused here, the same test read_pixels uses.
    if (width <= 0 || height <= 0 || stored_bytes(width, height) == 0) {
        if (messages.error) messages.error("Radiance HDR: Invalid image size: %d x %d", width, height);
        return HEADER_BAD_SIZE;
    }
    // The format is checked after the size, so a file failing both reports the size.
    if (header.format == FORMAT_NONE) {
        if (messages.error) messages.error("Radiance HDR: Unsupported pixel format: %s", path);
        return HEADER_NO_FORMAT;
    }
    header.width = width;
    header.height = height;
    return HEADER_OK;
}

int64_t find_pixel_data(FILE* file) {
    char line[kLineLength + 1];
    // The lines are read with the same rules as read_header, so the offset lands after the same
    // resolution line, whether or not that header was valid.
    if (!read_line(file, line)) return -1;  // the magic line, whatever it holds
    do {
        if (!read_line(file, line)) return -1;
    } while (line[0] != '\0');
    if (!read_line(file, line)) return -1;  // the resolution line
    const long at = std::ftell(file);
    return at < 0 ? -1 : int64_t(at);
}

namespace {

DecodeResult decode_run_length(const uint8_t* data, size_t size, int width, int height, uint8_t* out,
                               uint64_t out_size, const Messages& messages) {
    const uint64_t row_bytes = uint64_t(width) * 4;
    size_t pos = 0;
    for (int y = 0; y < height; ++y) {
        // pos never exceeds size, so size - pos cannot wrap.
        if (size - pos < 4) {
            if (messages.error) messages.error("Radiance HDR: Truncated scanline data at row %d", y);
            return DECODE_TRUNCATED;
        }
        if (data[pos] != 2 || data[pos + 1] != 2 || (data[pos + 2] & 0x80)) {
            if (messages.error) messages.error("Radiance HDR: Invalid scanline start at row %d", y);
            return DECODE_BAD_SCANLINE;
        }
        // Bytes 2 and 3 give the scanline width, high byte first; for example, 0x04 0x00 is 1024.
        const int w = (data[pos + 2] << 8) | data[pos + 3];
        pos += 4;
        // A different width is only logged; the scanline is decoded at its own width w.
        if (w != width && messages.error) messages.error("Radiance HDR: Invalid scanline width: %d != %d", w, width);
        const uint64_t row = uint64_t(y) * row_bytes;
        // A shorter scanline leaves the rest of its row black; a longer one
        // is decoded whole but only the image's width is kept.
        for (uint64_t i = uint64_t(w < width ? w : width) * 4; i < row_bytes && row + i < out_size; ++i)
            out[row + i] = 0;
        // Each scanline stores its four components one after another, each over the whole width.
        // They are interleaved into RGBE pixels in out at offset c.
        for (int c = 0; c < 4; ++c) {
            int x = 0;
            while (x < w) {
                if (pos >= size) {
                    if (messages.error) messages.error("Radiance HDR: Truncated scanline data at row %d", y);
                    return DECODE_TRUNCATED;
                }
                int code = data[pos++];
                // A code above 128 repeats the next byte code - 128 times; any other code copies
                // that many following bytes. For example, 0x85 gives five copies of one byte, 0x03
                // three literal bytes. A code of 0 consumes only itself.
                bool run = code > 128;
                int count = run ? (code & 127) : code;
                // For example, at x = 1020 with w = 1024, a run of 5 would pass the scanline's end
                // and is refused.
                if (count > w - x) {
                    if (messages.error) messages.error("Radiance HDR: Run past the end of scanline %d", y);
                    return DECODE_BAD_RUN;
                }
                if ((run && pos >= size) || (!run && size - pos < size_t(count))) {
                    if (messages.error) messages.error("Radiance HDR: Truncated scanline data at row %d", y);
                    return DECODE_TRUNCATED;
                }
                for (int k = 0; k < count; ++k, ++x) {
                    uint8_t value = run ? data[pos] : data[pos + size_t(k)];
                    uint64_t at = row + uint64_t(x) * 4 + uint64_t(c);
                    // x < width drops the excess of a longer scanline, and at < out_size keeps
                    // writes inside a short buffer.
                    if (x < width && at < out_size) out[at] = value;
                }
                pos += run ? 1 : size_t(count);
            }
        }
    }
    return DECODE_OK;
}

}  // namespace

DecodeResult decode_pixels(const uint8_t* data, size_t size, int width, int height, uint8_t* out, uint64_t out_size,
                           const Messages& messages) {
    const uint64_t image_bytes = uint64_t(width) * uint64_t(height) * 4;
    // Only data that starts 2, 2 with a third byte below 128, for widths 8 to 32767, is run-length
    // decoded. Anything else is copied as it stands, four bytes per pixel.
    if (size >= 3 && data[0] == 2 && data[1] == 2 && data[2] < 128 && width >= 8 && width <= 32767) {
        // A short buffer is only logged here; decode_run_length bounds every write by out_size.
        if (out_size < image_bytes && messages.error)
            messages.error("Radiance HDR: Invalid buffer size: %llu > %llu", (unsigned long long)image_bytes,
                           (unsigned long long)out_size);
        return decode_run_length(data, size, width, height, out, out_size, messages);
    }
    // The copy is clamped to the smallest of the image, the data read and the buffer. Each
    // shortfall is logged, yet the result stays DECODE_OK.
    uint64_t n = image_bytes;
    if (n > size) {
        if (messages.error)
            messages.error("Radiance HDR: Invalid data size: %llu > %llu", (unsigned long long)n,
                           (unsigned long long)size);
        n = size;
    }
    if (n > out_size) {
        if (messages.error)
            messages.error("Radiance HDR: Invalid buffer size: %llu > %llu", (unsigned long long)n,
                           (unsigned long long)out_size);
        n = out_size;
    }
    if (n > 0) memcpy_mt(out, data, static_cast<size_t>(n));
    return DECODE_OK;
}

void make_preview(const uint8_t* source, int source_width, int source_height, uint8_t* target, int target_width,
                  int target_height) {
    auto component = [](uint8_t mantissa, double f) {
        double v = mantissa * f;
        if (v < 0.0) v = 0.0;
        if (v > 1.0) v = 1.0;
        return static_cast<uint8_t>(v * 255.0);
    };
    for (int y = 0; y < target_height; ++y) {
        // Nearest-pixel sampling in 64-bit arithmetic, so y * source_height cannot overflow int.
        // With source height 1000 and target height 250, target row 1 reads source row 4.
        const int64_t sy = int64_t(y) * source_height / target_height;
        for (int x = 0; x < target_width; ++x) {
            const int64_t sx = int64_t(x) * source_width / target_width;
            const uint8_t* s = source + (uint64_t(sy) * uint64_t(source_width) + uint64_t(sx)) * 4;
            uint8_t* t = target + (uint64_t(y) * uint64_t(target_width) + uint64_t(x)) * 4;
            // An exponent byte of 0 means black.
            if (s[3] == 0) {
                t[0] = t[1] = t[2] = 0;
            } else {
                // Each component is mantissa * 2^(e - 136), clamped to 0..1 and truncated to
                // 0..255. For example, mantissa 128 with exponent 129 gives 128 / 128 = 1.0, so
                // 255.
                const double f = std::ldexp(1.0, int(s[3]) - 136);
                // The components are written in reverse order: the file's third byte goes first
                // and its first byte third, and alpha is always 255.
                t[0] = component(s[2], f);
                t[1] = component(s[1], f);
                t[2] = component(s[0], f);
            }
            t[3] = 255;
        }
    }
}

}  // namespace kpxhdr
