// The image-format plug-in contract.
//
// Every still-image format lives in a plug-in library of its own whose only
// export is ImageFormatMain.  The host calls it once; the plug-in creates its
// format object (a class derived from ImageFormat) and hands it over with
// ImageFormatHost::RegisterFormat.  From then on the host reads and writes
// files of that format through the object and destroys it when done.
//
// Error codes a plug-in gives to ImageFormatHost::SetError when a read or a
// write fails: IMAGE_ERROR_BAD_FILE (bad, hostile or unsupported file, or an
// image the writer cannot represent), IMAGE_ERROR_NO_MEMORY.
#pragma once

#include "korvcore/korvcore.h"
#include "korvservices/image.h"

#include <cstdint>

enum {
    IMAGE_ERROR_BAD_FILE = 1,
    IMAGE_ERROR_NO_MEMORY = 2,
};

// The host object given to ImageFormatMain and to every read and write.  The
// comments give each operation's slot in the host's table.
class ImageFormat;
class ImageFormatHost {
public:
    // slot 32: channels the host wants written for a 4-channel image; any
    // answer but 4 makes a writer drop the alpha channel.
    virtual int GetOutputChannels() = 0;
    // slot 47: the reason of a failed read or write (IMAGE_ERROR_*).
    virtual void SetError(int code) = 0;
    // slot 49: takes the plug-in's format object; the host owns it from then on.
    virtual void RegisterFormat(ImageFormat* format) = 0;

protected:
    ~ImageFormatHost() = default;
};

// Base of every format object.  Its own state is one word the host sets.
class ImageFormat {
public:
    ImageFormat() = default;
    ImageFormat(const ImageFormat&) = delete;
    ImageFormat& operator=(const ImageFormat&) = delete;
    // slot 0: destructor; the host deletes the object through it.
    virtual ~ImageFormat() = default;
    // slot 1: name of the format.
    virtual const char* GetFormatName() = 0;
    // slot 2: file extensions, comma-separated, without dots.
    virtual const char* GetExtensions() = 0;
    // slot 3: a new image (from mem_alloc_image, bottom row first), or null on
    // failure with the reason given to host->SetError.
    virtual _image_str* ReadImage(ImageFormatHost* host, const char* path, fReadBuffer* in) = 0;
    // slot 4: writes the image to `path` through `out` (the writer opens it);
    // true when written.
    virtual bool WriteImage(ImageFormatHost* host, const char* path, fWriteBuffer* out, _image_str* image) = 0;

    uint64_t host_word = 0;  // set by the host
};

// The one export of a format plug-in: registers its format object with the
// host and returns 1, or returns 0 when the object cannot be created.
#if defined(__GNUC__)
#define IMAGEFORMAT_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define IMAGEFORMAT_EXPORT extern "C"
#endif
typedef int (*ImageFormatMainFn)(ImageFormatHost* host);
IMAGEFORMAT_EXPORT int ImageFormatMain(ImageFormatHost* host);
