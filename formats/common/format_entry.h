// The entry point every image-format plug-in exports: one instance of the
// format, registered with the host.
#pragma once

#include "imageformat/imageformat.h"

#include <new>

namespace pixio {

// The body of ImageFormatMain: 1 when the format was registered, 0 when no
// instance could be made.
template <class Format>
int RegisterFormat(ImageFormatHost* host) {
    auto* format = new (std::nothrow) Format;
    if (!format) return 0;
    host->RegisterFormat(format);
    return 1;
}

}  // namespace pixio
