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
#include "korvservices/slots.h"

#include <cstdint>

enum {
    IMAGE_ERROR_BAD_FILE = 1,
    IMAGE_ERROR_NO_MEMORY = 2,
};

// The host object given to ImageFormatMain and to every read and write.  The
// host fixes the slot of each operation in its table (korvservices/slots.h);
// the slots no format plug-in uses are placeholders.
class ImageFormat;
class ImageFormatHost {
public:
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 0) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 1) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 2)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 3) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 4) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 5)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 6) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 7) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 8)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 9) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 10) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 11)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 12) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 13) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 14)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 15) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 16) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 17)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 18) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 19) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 20)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 21) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 22) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 23)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 24) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 25) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 26)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 27) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 28) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 29)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 30) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 31)
    // Channels the host wants written for a 4-channel image; any answer but 4
    // makes a writer drop the alpha channel.
    virtual int GetOutputChannels() = 0;  // slot 32
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 33) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 34) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 35)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 36) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 37) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 38)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 39) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 40) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 41)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 42) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 43) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 44)
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 45) KORV_PLACEHOLDER_SLOT(ImageFormatHost, 46)
    // The reason of a failed read or write (IMAGE_ERROR_*).
    virtual void SetError(int code) = 0;  // slot 47
    KORV_PLACEHOLDER_SLOT(ImageFormatHost, 48)
    // Takes the plug-in's format object; the host owns it from then on and
    // destroys it with DeleteSelf(KORV_DELETE_FREE).
    virtual void RegisterFormat(ImageFormat* format) = 0;  // slot 49

protected:
    ~ImageFormatHost() = default;
};

// Base of every format object (KorvServices).  Its constructor
// and destructor are the host's (a plug-in's class calls them, it does not
// build the base itself); its own state is the table pointer and one 8-byte
// word that the host's constructor sets.  Slot 0 is the deleting destructor
// of the host's table, one slot wide, so the class has DeleteSelf there and
// no C++ virtual destructor (which would take two slots and move every later
// operation): the host destroys a format object only through DeleteSelf,
// which each plug-in's class implements for itself (korv_delete_self).
class ImageFormat {
public:
    KORVSERVICES_API ImageFormat();
    ImageFormat(const ImageFormat&) = delete;
    ImageFormat& operator=(const ImageFormat&) = delete;
    // Runs the destructor; frees the object when flags has KORV_DELETE_FREE.
    virtual void DeleteSelf(int flags) = 0;  // slot 0
    // Name of the format.
    virtual const char* GetFormatName() = 0;  // slot 1
    // File extensions, comma-separated, without dots.
    virtual const char* GetExtensions() = 0;  // slot 2
    // A new image (from mem_alloc_image, bottom row first), or null on
    // failure with the reason given to host->SetError.
    virtual _image_str* ReadImage(ImageFormatHost* host, const char* path, fReadBuffer* in) = 0;  // slot 3
    // Writes the image to `path` through `out` (the writer opens it); true
    // when written.
    virtual bool WriteImage(ImageFormatHost* host, const char* path, fWriteBuffer* out,
                            _image_str* image) = 0;  // slot 4

protected:
    KORVSERVICES_API ~ImageFormat();

private:
    uint64_t host_word_;  // set by the host's constructor
};
static_assert(sizeof(ImageFormat) == 16, "a table pointer and the host's word");

// The one export of a format plug-in: registers its format object with the
// host and returns 1, or returns 0 when the object cannot be created.
#if defined(__GNUC__)
#define IMAGEFORMAT_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define IMAGEFORMAT_EXPORT extern "C"
#endif
typedef int (*ImageFormatMainFn)(ImageFormatHost* host);
IMAGEFORMAT_EXPORT int ImageFormatMain(ImageFormatHost* host);
