// A small reader of RIFF/RF64 WAVE files for the tests, written apart from
// the plug-in's own header code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WaveChunk {
    std::string id;
    uint64_t size = 0;    // from the chunk header, or ds64 for an RF64 data chunk
    size_t body = 0;      // offset of the body
};

struct WaveFile {
    bool ok = false;
    std::string error;
    std::string form;     // "RIFF" or "RF64"
    uint32_t riff_size = 0;
    uint64_t ds64_riff = 0, ds64_data = 0, ds64_samples = 0;
    std::vector<WaveChunk> chunks;
    const WaveChunk* Find(const std::string& id) const {
        for (const WaveChunk& c : chunks)
            if (c.id == id) return &c;
        return nullptr;
    }
};

inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Walks the chunks of a complete file image (the data chunk may run to the
// end of `bytes` when `header_only` is set).
inline WaveFile parse_wave(const std::vector<uint8_t>& bytes, bool header_only = false) {
    WaveFile w;
    if (bytes.size() < 12) {
        w.error = "short file";
        return w;
    }
    w.form.assign(reinterpret_cast<const char*>(&bytes[0]), 4);
    w.riff_size = le32(&bytes[4]);
    if ((w.form != "RIFF" && w.form != "RF64") || std::string(reinterpret_cast<const char*>(&bytes[8]), 4) != "WAVE") {
        w.error = "not a WAVE file";
        return w;
    }
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        WaveChunk c;
        c.id.assign(reinterpret_cast<const char*>(&bytes[at]), 4);
        c.size = le32(&bytes[at + 4]);
        c.body = at + 8;
        if (c.id == "ds64" && c.size >= 24 && c.body + 24 <= bytes.size()) {
            w.ds64_riff = le64(&bytes[c.body]);
            w.ds64_data = le64(&bytes[c.body + 8]);
            w.ds64_samples = le64(&bytes[c.body + 16]);
        }
        if (c.id == "data" && w.form == "RF64" && c.size == 0xFFFFFFFFu) c.size = w.ds64_data;
        w.chunks.push_back(c);
        if (c.id == "data" && header_only) break;
        if (c.body + c.size > bytes.size()) {
            w.error = "chunk " + c.id + " runs past the end";
            return w;
        }
        at = c.body + c.size + (c.size & 1);
    }
    if (!header_only && at != bytes.size()) {
        w.error = "trailing bytes";
        return w;
    }
    w.ok = true;
    return w;
}
