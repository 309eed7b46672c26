/*
 * Builds the header of a Broadcast Wave file: the fmt, bext and iXML chunk bodies, and the RIFF or
 * RF64 header that wraps them and ends with the data chunk's tag and size, so that the samples can
 * follow it directly. The small writers append little-endian integers and escape text.
 * format_body, bext_body and ixml_body each build one body from Metadata, and file_header joins
 * those bodies with the lengths. The frame-rate helpers give the rate fraction, the timestamp rate
 * and the samples since midnight that both bext and iXML carry. No state is shared; each call
 * returns a fresh buffer.
 */
#include "bwf_chunks.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace bwf {

namespace {

// Little-endian: the low byte comes first, and only the low 16 bits of v are written.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

// Low half first, so 0x12345678 is written as the bytes 78 56 34 12.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// 64-bit values are written low 32 bits first.
void put64(std::vector<uint8_t>& out, uint64_t v) {
    put32(out, uint32_t(v));
    put32(out, uint32_t(v >> 32));
}

// Copies exactly four characters, so the tag must be at least four long.
void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// Overwrites bytes already in the buffer rather than appending, for the fixed offsets of the bext
// body.
void store32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
}

// Copies a text into a fixed field; the rest of the field stays zero.
void store_text(uint8_t* field, size_t width, const std::string& text) {
    // Text that fills the field gets no terminator, and text longer than width is cut at width
    // bytes, even inside a multi-byte character.
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The first vsnprintf runs on a copy of the arguments because a va_list cannot be used again once
// it has been read. The second writes into a buffer one byte larger, to hold the terminator, which
// is then trimmed. It returns an empty string when the format fails or yields nothing.
std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(size_t(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(size_t(n));
    }
    va_end(args);
    return out;
}

std::string date_text(const std::tm& t) {
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted.
    return format("%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

std::string time_text(const std::tm& t) { return format("%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec); }

std::string coding_history(const Metadata& meta) {
    // The sample rate is truncated to a whole number here.
    return format("A=PCM,F=%d,W=%d,M=%d,T=Lumeth", int(meta.rate), meta.bits, meta.channels);
}

// Element text: markup characters escaped, control characters that XML does
// not allow replaced by a blank.
std::string xml_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            // Tab, newline and carriage return are kept. Bytes of 0x80 and above are not below
            // 0x20 as unsigned, so UTF-8 passes through unchanged.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += ' ';
            else
                out += c;
        }
    }
    return out;
}

// The value is written as given, so callers pass user text through xml_text first.
void element(std::string& out, int depth, const char* name, const std::string& value) {
    out.append(size_t(depth), '\t');
    out += '<';
    out += name;
    out += '>';
    out += value;
    out += "</";
    out += name;
    out += ">\n";
}

void open_element(std::string& out, int depth, const char* name) {
    out.append(size_t(depth), '\t');
    out += '<';
    out += name;
    out += ">\n";
}

void close_element(std::string& out, int depth, const char* name) {
    out.append(size_t(depth), '\t');
    out += "</";
    out += name;
    out += ">\n";
}

}  // namespace

// Checks the rounded rate, so 0.6 passes because it rounds to 1, while 0.4 fails.
bool valid_frame_rate(double r) {
    if (!std::isfinite(r)) return false;
    double rounded = std::round(r);
    return rounded >= 1.0 && rounded <= double(kMaxFrameRate);
}

// R is the nominal rate and M is 1000 times R over r, rounded. For 29.97, R is 30 and M is
// llround(1001.0), which is 1001, giving 30000/1001. For 25, M is 1000, giving 25/1. When M is
// zero or negative it becomes 1000. The value of m is kept for timestamp_rate.
RateFraction rate_fraction(double r) {
    RateFraction f;
    int64_t R = std::llround(r);
    int64_t M = std::llround(1000.0 * double(R) / r);
    if (M <= 0) M = 1000;
    f.m = M;
    if (M % 1000 == 0) {
        f.numerator = R;
        f.denominator = M / 1000;
    } else {
        f.numerator = 1000 * R;
        f.denominator = M;
    }
    return f;
}

// With rate 48000 and m 1001 the result is 48 × 1001, which is 48048. The plain rate is returned
// when the rate is not a multiple of 1000 or m is not positive.
uint64_t timestamp_rate(uint32_t rate, int64_t m) {
    if (rate % 1000 == 0 && m > 0) return uint64_t(rate / 1000) * uint64_t(m);
    return rate;
}

// k is the number of samples per second. For "01:00:00:12" with k 48000 and r 24, the whole
// seconds give 172800000 and the frames add 48000×12/24, which is 24000. It returns 0 when the
// text does not parse, when a field is negative, or when r rounds below 1.
uint64_t time_reference(const char* timecode, uint64_t k, double r) {
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
    if (!timecode || std::sscanf(timecode, "%d:%d:%d:%d", &hours, &minutes, &seconds, &frames) != 4)
        return 0;
    if (hours < 0 || minutes < 0 || seconds < 0 || frames < 0) return 0;
    int64_t R = std::llround(r);
    if (R < 1) return 0;
    uint64_t whole = k * (3600ull * uint64_t(hours) + 60ull * uint64_t(minutes) + uint64_t(seconds));
    return whole + uint64_t(std::llround(double(k) * double(frames) / double(R)));
}

// For rate 48000, f 10 and r 25, the result is llround(19200.0), which is 19200.
int64_t frame_first_sample(uint32_t rate, double f, double r) { return std::llround(double(rate) * f / r); }

// At the cut, text[n] is the first byte dropped. For "abé" (4 bytes) with max 3, text[3] is a
// continuation byte, so n backs off to 2 and the result is "ab".
std::string cut_text(const char* text, size_t max) {
    if (!text) return {};
    size_t n = std::strlen(text);
    if (n <= max) return std::string(text, n);
    n = max;
    // Back off continuation bytes so that a character is kept whole or dropped.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return std::string(text, n);
}

// The body is 16 bytes for PCM (tag 1) and 18 bytes for float (tag 3), which adds a zero extension
// size. The byte rate is the block align times the rate.
std::vector<uint8_t> format_body(uint32_t audio_flags, int channels, uint32_t rate, int bits,
                                 int bytes_per_sample) {
    bool floating = (audio_flags & kFloatFlag) != 0;
    uint32_t block_align = uint32_t(bytes_per_sample) * uint32_t(channels);
    std::vector<uint8_t> body;
    body.reserve(18);
    put16(body, floating ? 3 : 1);
    put16(body, uint32_t(channels));
    put32(body, rate);
    put32(body, block_align * rate);
    put16(body, block_align);
    put16(body, uint32_t(bits));
    if (floating) put16(body, 0);
    return body;
}

// All fields sit at fixed offsets in a zeroed buffer of kBextSize bytes.
std::vector<uint8_t> bext_body(const Metadata& meta) {
    std::vector<uint8_t> body(kBextSize, 0);

    // Description: fixed lines, then one line per track as long as it fits.
    std::string description =
        format("sUBITS=$%02d%02d%02d%02d\n", meta.local_time.tm_mon + 1, meta.local_time.tm_mday,
               (meta.local_time.tm_year + 1900) % 100, 0);
    description += format("sSCENE=%s\n", meta.scene.c_str());
    description += format("sTAKE=%s\n", meta.take.c_str());
    description += format("sTAPE=%s\n", meta.tape.c_str());
    description += format("sSPEED=%07.3f-ND\n", meta.frame_rate);
    for (int i = 1; i <= meta.channels; ++i) {
        const std::string& name = size_t(i - 1) < meta.track_names.size() ? meta.track_names[size_t(i - 1)]
                                                                           : std::string();
        std::string line = format("sTRK%d=%s\n", i, name.c_str());
        // The first track line that does not fit ends the list, so later shorter lines are not
        // tried.
        if (description.size() + line.size() > kDescriptionSize) break;  // this and all later tracks
        description += line;
    }
    store_text(&body[0], kDescriptionSize, description);

    store_text(&body[256], 32, kOriginator);
    // OriginatorReference (288, 32 bytes) stays empty.
    store_text(&body[320], 10, date_text(meta.local_time));
    store_text(&body[330], 8, time_text(meta.local_time));
    // The 64-bit time reference is stored with its low 32 bits at 338 and its high 32 bits at 342.
    store32(&body[338], uint32_t(meta.time_reference));
    store32(&body[342], uint32_t(meta.time_reference >> 32));
    body[346] = 1;  // version 1
    body[347] = 0;
    // UMID and reserved bytes (348..601) stay zero.
    store_text(&body[602], 256, coding_history(meta));
    return body;
}

std::string ixml_body(const Metadata& meta) {
    const std::string fraction = format("%lld/%lld", static_cast<long long>(meta.fraction.numerator),
                                        static_cast<long long>(meta.fraction.denominator));
    const std::string rate = format("%d", int(meta.rate));
    const uint32_t low = uint32_t(meta.time_reference);
    const uint32_t high = uint32_t(meta.time_reference >> 32);

    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    open_element(x, 0, "BWFXML");
    element(x, 1, "IXML_VERSION", "1.61");
    element(x, 1, "SCENE", xml_text(meta.scene));
    element(x, 1, "TAKE", xml_text(meta.take));
    element(x, 1, "TAPE", xml_text(meta.tape));
    open_element(x, 1, "SPEED");
    element(x, 2, "MASTER_SPEED", fraction);
    element(x, 2, "CURRENT_SPEED", fraction);
    element(x, 2, "TIMECODE_RATE", fraction);
    element(x, 2, "TIMECODE_FLAG", "NDF");
    element(x, 2, "FILE_SAMPLE_RATE", rate);
    element(x, 2, "DIGITIZER_SAMPLE_RATE", rate);
    element(x, 2, "AUDIO_BIT_DEPTH", format("%d", meta.bits));
    element(x, 2, "TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_HI", format("%u", high));
    element(x, 2, "TIMESTAMP_SAMPLES_SINCE_MIDNIGHT_LO", format("%u", low));
    element(x, 2, "TIMESTAMP_SAMPLE_RATE", format("%llu", static_cast<unsigned long long>(meta.timestamp_rate)));
    close_element(x, 1, "SPEED");
    open_element(x, 1, "TRACK_LIST");
    element(x, 2, "TRACK_COUNT", format("%d", meta.channels));
    for (int i = 1; i <= meta.channels; ++i) {
        open_element(x, 2, "TRACK");
        element(x, 3, "CHANNEL_INDEX", format("%d", i));
        element(x, 3, "INTERLEAVE_INDEX", format("%d", i));
        if (size_t(i - 1) < meta.track_names.size() && !meta.track_names[size_t(i - 1)].empty())
            element(x, 3, "NAME", xml_text(meta.track_names[size_t(i - 1)]));
        close_element(x, 2, "TRACK");
    }
    close_element(x, 1, "TRACK_LIST");
    open_element(x, 1, "BEXT");
    element(x, 2, "BWF_ORIGINATOR", kOriginator);
    element(x, 2, "BWF_ORIGINATOR_REFERENCE", "");
    element(x, 2, "BWF_ORIGINATION_DATE", date_text(meta.local_time));
    element(x, 2, "BWF_ORIGINATION_TIME", time_text(meta.local_time));
    element(x, 2, "BWF_TIME_REFERENCE_LOW", format("%u", low));
    element(x, 2, "BWF_TIME_REFERENCE_HIGH", format("%u", high));
    element(x, 2, "BWF_VERSION", "1.0");
    element(x, 2, "BWF_CODING_HISTORY", coding_history(meta));
    close_element(x, 1, "BEXT");
    close_element(x, 0, "BWFXML");
    // RIFF chunks must have an even size. Padding with a blank keeps the iXML size even without a
    // separate pad byte.
    if (x.size() % 2 != 0) x += ' ';
    return x;
}

std::vector<uint8_t> file_header(uint64_t file_length, uint64_t data_size, uint32_t block_align,
                                 const std::vector<uint8_t>& format, const std::vector<uint8_t>& bext,
                                 const std::string& ixml) {
    // RF64 is used only when the length does not fit in 32 bits. Its RIFF size field then holds
    // 0xFFFFFFFF and the real sizes go into ds64. A length of 8 or less also writes 0xFFFFFFFF.
    const bool rf64 = file_length > 0xFFFFFFFFull;
    std::vector<uint8_t> h;
    h.reserve(64 + format.size() + bext.size() + ixml.size());
    put_tag(h, rf64 ? "RF64" : "RIFF");
    put32(h, rf64 || file_length <= 8 ? 0xFFFFFFFFu : uint32_t(file_length - 8));
    put_tag(h, "WAVE");
    // ds64: RIFF size, data size, sample count and the length of a table of
    // further chunk sizes (none here).  Readers that follow the table length
    // refuse a ds64 chunk without it.  The JUNK chunk holds its place.
    put_tag(h, rf64 ? "ds64" : "JUNK");
    // JUNK has the same size as ds64, so the header has the same length whichever form is written.
    put32(h, kDs64Size);
    if (rf64) {
        put64(h, file_length - 8);
        put64(h, data_size);
        // The sample count is the data size divided by block_align, or 0 when block_align is 0.
        put64(h, block_align ? data_size / block_align : 0);
        put32(h, 0);
    } else {
        h.insert(h.end(), kDs64Size, 0);
    }
    put_tag(h, "fmt ");
    put32(h, uint32_t(format.size()));
    h.insert(h.end(), format.begin(), format.end());
    put_tag(h, "bext");
    put32(h, uint32_t(bext.size()));
    h.insert(h.end(), bext.begin(), bext.end());
    put_tag(h, "iXML");
    put32(h, uint32_t(ixml.size()));
    h.insert(h.end(), ixml.begin(), ixml.end());
    put_tag(h, "data");
    // In RF64 the real data size is the one in ds64.
    put32(h, rf64 ? 0xFFFFFFFFu : uint32_t(data_size));
    return h;
}

}  // namespace bwf
