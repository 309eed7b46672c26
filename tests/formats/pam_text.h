// The header fields and samples of a PAM (P7) or binary PNM (P5, P6) file's
// bytes, top row first, samples widened to 16 bits.  Needs nothing of the
// host: the format tests and the contract-only host test both read with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace fmt_test {

struct PamText {
    int width = 0, height = 0, channels = 0;
    int maxval = 0;
    std::vector<uint16_t> samples;
    std::string error;  // why the bytes are no such file
};

inline PamText parse_pam_text(const std::string& data) {
    PamText p;
    std::istringstream in(data);
    std::string magic;
    in >> magic;
    size_t header_end = 0;
    if (magic == "P7") {
        std::string key;
        while (in >> key && key != "ENDHDR") {
            if (key == "WIDTH") in >> p.width;
            else if (key == "HEIGHT") in >> p.height;
            else if (key == "DEPTH") in >> p.channels;
            else if (key == "MAXVAL") in >> p.maxval;
            else std::getline(in, key);
        }
        header_end = size_t(in.tellg()) + 1;
    } else if (magic == "P5" || magic == "P6") {
        p.channels = magic == "P5" ? 1 : 3;
        in >> p.width >> p.height >> p.maxval;
        header_end = size_t(in.tellg()) + 1;
    } else {
        p.error = "not a PAM/PNM file";
        return p;
    }
    size_t n = size_t(p.width) * p.height * p.channels;
    size_t bytes = n * (p.maxval > 255 ? 2 : 1);
    if (!in || p.width <= 0 || data.size() < header_end + bytes) {
        p.error = "short PAM data";
        return p;
    }
    const auto* d = reinterpret_cast<const uint8_t*>(data.data() + header_end);
    p.samples.resize(n);
    for (size_t i = 0; i < n; ++i) p.samples[i] = p.maxval > 255 ? uint16_t((d[2 * i] << 8) | d[2 * i + 1]) : d[i];
    return p;
}

}  // namespace fmt_test
