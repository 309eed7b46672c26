// Avbind: binds the FFmpeg libraries installed on the machine at run time.
//
// The suite links no FFmpeg library.  Before it uses any FFmpeg entry point
// the host calls avbind_load with the libraries it needs; the entry points
// are then reached through the exported function-pointer variables declared
// below, each named "_" followed by the FFmpeg function's name
// (_avcodec_version, _sws_scale, ...).  A variable whose library is not
// loaded is null.  avbind_unload drops one user; the last one closes the
// libraries.
//
// Where the libraries are looked for, in this order (the first folder in
// which at least one library loads is used):
//   1. the folder given to avbind_load, when not empty;
//   2. the program's folder followed by "bin64/FFmpeg";
//   3. $COMMONPROGRAMFILES/FFmpeg, when that variable is set;
//   4. the system library folders (/usr/local/lib/<arch>, /usr/local/lib,
//      /usr/lib/<arch>, /lib/<arch>, /usr/lib64, /usr/lib, /lib64, /lib).
// In a folder the files lib<name>.so.<major> of the eight FFmpeg libraries
// are opened; each is classified by the version function it exports and, of
// several copies of one library, the one with the highest version is kept.
//
// Calls of avbind_load and avbind_unload must not overlap.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define AVBIND_API __attribute__((visibility("default")))
#else
#define AVBIND_API
#endif

// The library slots.  A list of required libraries is an array of these
// values ended by any value outside 0 to 7 (AVBIND_END).
enum AVBIND_LIB : int {
    AVBIND_AVCODEC = 0,
    AVBIND_AVUTIL = 1,
    AVBIND_AVFORMAT = 2,
    AVBIND_SWSCALE = 3,
    AVBIND_SWRESAMPLE = 4,
    AVBIND_AVDEVICE = 5,
    AVBIND_AVFILTER = 6,
    AVBIND_POSTPROC = 7,
    AVBIND_END = -1,
};

// The first call finds and loads the libraries (see above); later calls do
// not search again.  Every call checks the required list (null: nothing is
// required).  True, counting one more user, when the load succeeded and every
// required library is loaded.  A failed load is not retried until the last
// user has unloaded.
AVBIND_API bool avbind_load(AVBIND_LIB* required, const char* folder);
// Drops one user; the last one closes every library and clears the entry
// points, so that a later avbind_load loads again.
AVBIND_API void avbind_unload();

// FFmpeg's types as the entry points use them.  Records are only passed by
// address, apart from the rational number, which is passed by value.
struct AVCodec;
struct AVCodecContext;
struct AVCodecDescriptor;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;
struct AVPicture;
struct AVDictionary;
struct AVDictionaryEntry;
struct AVAudioFifo;
struct AVOption;
struct AVPixFmtDescriptor;
struct AVFormatContext;
struct AVInputFormat;
struct AVOutputFormat;
struct AVStream;
struct AVIOContext;
struct AVIOInterruptCB;
struct SwsContext;
struct SwsFilter;
struct SwrContext;
struct AVRational {
    int num;
    int den;
};
enum AVCodecID : int;
enum AVPixelFormat : int;
enum AVSampleFormat : int;
enum AVMediaType : int;
enum AVRounding : int;
enum AVLockOp : int;

#include "avbind_entries.h"

#define AVBIND_DECLARE_ENTRY(ret, name, params) extern AVBIND_API ret(*_##name) params;
AVBIND_AVCODEC_ENTRIES(AVBIND_DECLARE_ENTRY)
AVBIND_AVUTIL_ENTRIES(AVBIND_DECLARE_ENTRY)
AVBIND_AVFORMAT_ENTRIES(AVBIND_DECLARE_ENTRY)
AVBIND_SWSCALE_ENTRIES(AVBIND_DECLARE_ENTRY)
AVBIND_SWRESAMPLE_ENTRIES(AVBIND_DECLARE_ENTRY)
AVBIND_AVDEVICE_ENTRIES(AVBIND_DECLARE_ENTRY)
AVBIND_AVFILTER_ENTRIES(AVBIND_DECLARE_ENTRY)
AVBIND_POSTPROC_ENTRIES(AVBIND_DECLARE_ENTRY)
#undef AVBIND_DECLARE_ENTRY
