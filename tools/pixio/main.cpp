// pixio: reads and writes still images through the image-format plug-ins.
//
//   pixio [options] info FILE          format, size, channels, depth, flags
//   pixio [options] convert IN OUT     read IN, write OUT (formats by extension)
//   pixio [options] dump IN OUT        write IN's pixels as OUT.pam or OUT.pfm
//   pixio [options] formats            list the loaded formats
//
// Options: --plugins DIR (folder of the Pixio_*.so plug-ins; default: the
// program's own folder), --plugin FILE (load one plug-in; repeatable),
// --channels N (the answer to a writer asking how many channels of a
// 4-channel image to write; default 4), --in FORMAT / --out FORMAT (a format
// name or extension instead of the file's extension).
//
// Exit status: 0 done, 1 the read or write failed (the plug-in's error code
// is printed), 2 wrong use or no plug-in for the file.
#include "format_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: pixio [--plugins DIR] [--plugin FILE]... [--channels N] [--in FMT] [--out FMT]\n"
                 "             info FILE | convert IN OUT | dump IN OUT.pam|OUT.pfm | formats\n");
    return 2;
}

const char* depth_name(int code) {
    switch (code) {
    case IMAGE_DEPTH_8: return "8-bit";
    case IMAGE_DEPTH_16: return "16-bit";
    case IMAGE_DEPTH_FLOAT: return "float";
    default: return "unknown";
    }
}

bool ends_with(const std::string& s, const char* tail) {
    size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string plugin_dir, in_format, out_format;
    std::vector<std::string> plugin_files;
    int channels = 4;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--plugins") {
            if (!value(plugin_dir)) return usage();
        } else if (a == "--plugin") {
            if (!value(v)) return usage();
            plugin_files.push_back(v);
        } else if (a == "--channels") {
            if (!value(v)) return usage();
            channels = std::atoi(v.c_str());
        } else if (a == "--in") {
            if (!value(in_format)) return usage();
        } else if (a == "--out") {
            if (!value(out_format)) return usage();
        } else if (a.size() > 1 && a[0] == '-') {
            return usage();
        } else {
            args.push_back(a);
        }
    }
    if (args.empty()) return usage();

    pixio::FormatRegistry registry;
    for (auto& f : plugin_files) {
        std::string why;
        if (!registry.load(f, &why)) {
            std::fprintf(stderr, "pixio: %s\n", why.c_str());
            return 2;
        }
    }
    if (plugin_files.empty()) registry.load_folder(plugin_dir.empty() ? file_get_code() : plugin_dir);

    const std::string& cmd = args[0];
    if (cmd == "formats" && args.size() == 1) {
        for (auto& p : registry.plugins())
            std::printf("%s\t%s\t%s\n", p.format->GetFormatName(), p.format->GetExtensions(), p.library.c_str());
        return 0;
    }
    if (!((cmd == "info" && args.size() == 2) || ((cmd == "convert" || cmd == "dump") && args.size() == 3)))
        return usage();

    const std::string& in_path = args[1];
    ImageFormat* reader = in_format.empty() ? registry.for_path(in_path) : registry.by_name(in_format);
    if (!reader) {
        std::fprintf(stderr, "pixio: no image format for '%s'\n", in_path.c_str());
        return 2;
    }
    pixio::Host host(channels);
    _image_str* image = pixio::read_image(reader, host, in_path);
    if (!image) {
        std::fprintf(stderr, "pixio: cannot read '%s' (error %d)\n", in_path.c_str(), host.error());
        return 1;
    }
    int rc = 0;
    if (cmd == "info") {
        std::printf("format: %s\nwidth: %d\nheight: %d\nchannels: %d\ndepth: %s\nalpha: %s\nrows: %s\n",
                    reader->GetFormatName(), image->width, image->height, image->channels,
                    depth_name(image->flags & IMAGE_DEPTH_MASK), (image->flags & IMAGE_FLAG_ALPHA) ? "yes" : "no",
                    (image->flags & IMAGE_FLAG_TOP_FIRST) ? "top first" : "bottom first");
    } else if (cmd == "dump") {
        const std::string& out_path = args[2];
        bool ok = ends_with(out_path, ".pfm") ? pixio::dump_pfm(image, out_path) : pixio::dump_pam(image, out_path);
        if (!ok) {
            std::fprintf(stderr, "pixio: cannot dump '%s' to '%s'\n", in_path.c_str(), out_path.c_str());
            rc = 1;
        }
    } else {
        const std::string& out_path = args[2];
        ImageFormat* writer = out_format.empty() ? registry.for_path(out_path) : registry.by_name(out_format);
        if (!writer) {
            std::fprintf(stderr, "pixio: no image format for '%s'\n", out_path.c_str());
            rc = 2;
        } else if (!pixio::write_image(writer, host, out_path, image)) {
            std::fprintf(stderr, "pixio: cannot write '%s' (error %d)\n", out_path.c_str(), host.error());
            rc = 1;
        }
    }
    mem_free_image(image);
    return rc;
}
