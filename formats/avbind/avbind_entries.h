// The FFmpeg entry points Avbind binds, one list per library, each entry as
// X(return type, function name, parameter list).  The lists are in the order
// in which the entry points are resolved.  Types are those of avbind.h.
#pragma once

// The includer chooses the macro X for each entry. avbind.h turns an entry into an extern
// declaration; avbind.cpp turns it into a null definition and into a kEntries row bound to slot 0
// for this list. The name, through #name, is the symbol looked up, and with _ added it is the
// variable's name, so it must match the exported name exactly. The return type and parameters
// become the pointer type cast onto the resolved address unchecked, so they must match the
// installed prototype. first_load calls _avcodec_register_all. A new line needs a backslash on the
// line before.
#define AVBIND_AVCODEC_ENTRIES(X)                                                                      \
    X(unsigned, avcodec_version, (void))                                                               \
    X(void, avcodec_register_all, (void))                                                              \
    X(AVCodec*, avcodec_find_decoder, (enum AVCodecID))                                                \
    X(int, avcodec_decode_video2, (AVCodecContext*, AVFrame*, int*, const AVPacket*))                  \
    X(void, av_init_packet, (AVPacket*))                                                               \
    X(int, av_packet_from_data, (AVPacket*, uint8_t*, int))                                            \
    X(int, avpicture_get_size, (enum AVPixelFormat, int, int))                                         \
    X(int, avcodec_open2, (AVCodecContext*, const AVCodec*, AVDictionary**))                           \
    X(int, avpicture_fill, (AVPicture*, const uint8_t*, enum AVPixelFormat, int, int))                 \
    X(void, av_free_packet, (AVPacket*))                                                               \
    X(void, avcodec_flush_buffers, (AVCodecContext*))                                                  \
    X(int, avcodec_close, (AVCodecContext*))                                                           \
    X(int, av_lockmgr_register, (int (*)(void**, enum AVLockOp)))                                      \
    X(int, avcodec_decode_audio4, (AVCodecContext*, AVFrame*, int*, const AVPacket*))                  \
    X(AVCodec*, avcodec_find_encoder, (enum AVCodecID))                                                \
    X(AVCodecContext*, avcodec_alloc_context3, (const AVCodec*))                                       \
    X(AVCodec*, avcodec_find_encoder_by_name, (const char*))                                           \
    X(int, avcodec_encode_video2, (AVCodecContext*, AVPacket*, const AVFrame*, int*))                  \
    X(int, avcodec_get_context_defaults3, (AVCodecContext*, const AVCodec*))                           \
    X(const char*, av_get_profile_name, (const AVCodec*, int))                                         \
    X(AVCodec*, av_codec_next, (const AVCodec*))                                                       \
    X(int, av_codec_is_encoder, (const AVCodec*))                                                      \
    X(int, av_codec_is_decoder, (const AVCodec*))                                                      \
    X(int, avcodec_fill_audio_frame, (AVFrame*, int, enum AVSampleFormat, const uint8_t*, int, int))   \
    X(int, avcodec_encode_audio2, (AVCodecContext*, AVPacket*, const AVFrame*, int*))                  \
    X(int, avcodec_get_pix_fmt_loss, (enum AVPixelFormat, enum AVPixelFormat, int))                    \
    X(enum AVPixelFormat, avcodec_find_best_pix_fmt_of_list,                                           \
      (const enum AVPixelFormat*, enum AVPixelFormat, int, int*))                                      \
    X(enum AVPixelFormat, avcodec_find_best_pix_fmt_of_2,                                              \
      (enum AVPixelFormat, enum AVPixelFormat, enum AVPixelFormat, int, int*))                         \
    X(enum AVPixelFormat, avcodec_find_best_pix_fmt2,                                                  \
      (enum AVPixelFormat, enum AVPixelFormat, enum AVPixelFormat, int, int*))                         \
    X(enum AVPixelFormat, avcodec_default_get_format, (AVCodecContext*, const enum AVPixelFormat*))    \
    X(int, avcodec_send_packet, (AVCodecContext*, const AVPacket*))                                    \
    X(void, av_packet_unref, (AVPacket*))                                                              \
    X(int, avcodec_receive_frame, (AVCodecContext*, AVFrame*))                                         \
    X(int, avcodec_copy_context, (AVCodecContext*, const AVCodecContext*))                             \
    X(int, avcodec_parameters_from_context, (AVCodecParameters*, const AVCodecContext*))               \
    X(const AVCodecDescriptor*, avcodec_descriptor_get, (enum AVCodecID))                              \
    X(void, av_packet_rescale_ts, (AVPacket*, AVRational, AVRational))

// Entries for slot 1. first_load calls _av_log_set_callback, _av_log_set_level and
// _av_log_set_flags once resolution succeeds, so all three must stay listed. The callback's
// parameter type matches silent_log: void(void*, int, const char*, va_list), with va_list from
// <cstdarg> in avbind.h. If the loaded avutil lacks any name here, first_load reports it at debug
// level and fails the whole load, so avbind_load returns false, though the other entries stay
// bound. avutil_version also appears in kVersionFunctions, but classification uses that table
// rather than this list.
#define AVBIND_AVUTIL_ENTRIES(X)                                                                       \
    X(unsigned, avutil_version, (void))                                                                \
    X(void, av_frame_unref, (AVFrame*))                                                                \
    X(void, av_free, (void*))                                                                          \
    X(void, av_log_set_level, (int))                                                                   \
    X(void, av_log_set_callback, (void (*)(void*, int, const char*, va_list)))                         \
    X(void, av_log, (void*, int, const char*, ...))                                                    \
    X(int64_t, av_rescale_q, (int64_t, AVRational, AVRational))                                        \
    X(void*, av_malloc, (size_t))                                                                      \
    X(int, av_strerror, (int, char*, size_t))                                                          \
    X(AVDictionaryEntry*, av_dict_get, (const AVDictionary*, const char*, const AVDictionaryEntry*, int)) \
    X(const char*, av_get_sample_fmt_name, (enum AVSampleFormat))                                      \
    X(int, av_get_bytes_per_sample, (enum AVSampleFormat))                                             \
    X(int, av_sample_fmt_is_planar, (enum AVSampleFormat))                                             \
    X(int, av_samples_get_buffer_size, (int*, int, int, enum AVSampleFormat, int))                     \
    X(AVFrame*, av_frame_alloc, (void))                                                                \
    X(void, av_frame_free, (AVFrame**))                                                                \
    X(int, av_get_channel_layout_nb_channels, (uint64_t))                                              \
    X(int64_t, av_get_default_channel_layout, (int))                                                   \
    X(void, av_log_set_flags, (int))                                                                   \
    X(size_t, av_strlcpy, (char*, const char*, size_t))                                                \
    X(void*, av_mallocz, (size_t))                                                                     \
    X(int64_t, av_gettime, (void))                                                                     \
    X(int64_t, av_rescale_rnd, (int64_t, int64_t, int64_t, enum AVRounding))                           \
    X(const char*, av_get_pix_fmt_name, (enum AVPixelFormat))                                          \
    X(char*, av_get_pix_fmt_string, (char*, int, enum AVPixelFormat))                                  \
    X(int, av_samples_alloc, (uint8_t**, int*, int, int, enum AVSampleFormat, int))                    \
    X(void, av_freep, (void*))                                                                         \
    X(AVRational, av_d2q, (double, int))                                                               \
    X(void*, av_realloc, (void*, size_t))                                                              \
    X(void, av_audio_fifo_free, (AVAudioFifo*))                                                        \
    X(AVAudioFifo*, av_audio_fifo_alloc, (enum AVSampleFormat, int, int))                              \
    X(int, av_audio_fifo_write, (AVAudioFifo*, void**, int))                                           \
    X(int, av_audio_fifo_read, (AVAudioFifo*, void**, int))                                            \
    X(int, av_audio_fifo_size, (AVAudioFifo*))                                                         \
    X(int, av_opt_set, (void*, const char*, const char*, int))                                         \
    X(int, av_opt_set_int, (void*, const char*, int64_t, int))                                         \
    X(int, av_opt_set_double, (void*, const char*, double, int))                                       \
    X(int, av_dict_set, (AVDictionary**, const char*, const char*, int))                               \
    X(int, av_opt_set_dict, (void*, AVDictionary**))                                                   \
    X(void, av_dict_free, (AVDictionary**))                                                            \
    X(int, av_opt_get, (void*, const char*, int, uint8_t**))                                           \
    X(const AVOption*, av_opt_find, (void*, const char*, const char*, int, int))                       \
    X(enum AVSampleFormat, av_get_planar_sample_fmt, (enum AVSampleFormat))                            \
    X(const AVOption*, av_opt_next, (const void*, const AVOption*))                                    \
    X(int, av_get_bits_per_pixel, (const AVPixFmtDescriptor*))                                         \
    X(int, av_get_padded_bits_per_pixel, (const AVPixFmtDescriptor*))                                  \
    X(const AVPixFmtDescriptor*, av_pix_fmt_desc_get, (enum AVPixelFormat))                            \
    X(AVRational, av_div_q, (AVRational, AVRational))

// Entries for slot 2. avformat_version sits in the middle of the list, and its place does not
// matter: search_folder classifies libraries through kVersionFunctions, and list order only sets
// the order of debug messages. first_load calls _av_register_all when avformat is loaded. Several
// entries pass or return AVRational by value, which is why avbind.h defines that record in full
// while the other FFmpeg records stay incomplete types. The callbacks of avio_alloc_context are
// plain function pointers, so callers must supply functions with exactly these signatures.
#define AVBIND_AVFORMAT_ENTRIES(X)                                                                     \
    X(int, avformat_open_input, (AVFormatContext**, const char*, AVInputFormat*, AVDictionary**))      \
    X(AVFormatContext*, avformat_alloc_context, (void))                                                \
    X(void, av_register_all, (void))                                                                   \
    X(int, avformat_find_stream_info, (AVFormatContext*, AVDictionary**))                              \
    X(void, av_dump_format, (AVFormatContext*, int, const char*, int))                                 \
    X(int, av_read_frame, (AVFormatContext*, AVPacket*))                                               \
    X(int, av_seek_frame, (AVFormatContext*, int, int64_t, int))                                       \
    X(int, avformat_seek_file, (AVFormatContext*, int, int64_t, int64_t, int64_t, int))                \
    X(void, avformat_close_input, (AVFormatContext**))                                                 \
    X(unsigned, avformat_version, (void))                                                              \
    X(AVInputFormat*, av_find_input_format, (const char*))                                             \
    X(AVInputFormat*, av_iformat_next, (const AVInputFormat*))                                         \
    X(AVOutputFormat*, av_oformat_next, (const AVOutputFormat*))                                       \
    X(int, av_find_best_stream, (AVFormatContext*, enum AVMediaType, int, int, AVCodec**, int))        \
    X(AVOutputFormat*, av_guess_format, (const char*, const char*, const char*))                       \
    X(AVStream*, avformat_new_stream, (AVFormatContext*, const AVCodec*))                              \
    X(int, avio_open2, (AVIOContext**, const char*, int, const AVIOInterruptCB*, AVDictionary**))      \
    X(int, avformat_write_header, (AVFormatContext*, AVDictionary**))                                  \
    X(int, av_interleaved_write_frame, (AVFormatContext*, AVPacket*))                                  \
    X(int, av_write_trailer, (AVFormatContext*))                                                       \
    X(int, avio_close, (AVIOContext*))                                                                 \
    X(void, avformat_free_context, (AVFormatContext*))                                                 \
    X(int, av_index_search_timestamp, (AVStream*, int64_t, int))                                       \
    X(int64_t, avio_seek, (AVIOContext*, int64_t, int))                                                \
    X(AVIOContext*, avio_alloc_context,                                                                \
      (unsigned char*, int, int, void*, int (*)(void*, uint8_t*, int), int (*)(void*, uint8_t*, int),  \
       int64_t (*)(void*, int64_t, int)))                                                              \
    X(int, av_write_frame, (AVFormatContext*, AVPacket*))                                              \
    X(int, avformat_network_init, (void))                                                              \
    X(int, avformat_network_deinit, (void))                                                            \
    X(int, av_read_play, (AVFormatContext*))                                                           \
    X(int, av_read_pause, (AVFormatContext*))                                                          \
    X(int, avformat_flush, (AVFormatContext*))                                                         \
    X(AVRational, av_guess_frame_rate, (AVFormatContext*, AVStream*, AVFrame*))                        \
    X(int, avformat_alloc_output_context2, (AVFormatContext**, AVOutputFormat*, const char*, const char*)) \
    X(void, av_stream_set_r_frame_rate, (AVStream*, AVRational))                                       \
    X(const char*, avio_find_protocol_name, (const char*))                                             \
    X(int, avformat_init_output, (AVFormatContext*, AVDictionary**))

// Entries for slot 3; unlike avcodec and avutil, swscale lists its version function fourth.
// sws_getContext takes ten arguments and sws_getCachedContext eleven. A prototype here that
// differs from the library's still compiles, and calls go through the cast address as written.
// Enum parameters such as AVPixelFormat are declared in avbind.h with int as the underlying type
// and no enumerators, so callers pass FFmpeg's numeric codes themselves.
#define AVBIND_SWSCALE_ENTRIES(X)                                                                      \
    X(int, sws_scale,                                                                                  \
      (SwsContext*, const uint8_t* const*, const int*, int, int, uint8_t* const*, const int*))         \
    X(SwsContext*, sws_getContext,                                                                     \
      (int, int, enum AVPixelFormat, int, int, enum AVPixelFormat, int, SwsFilter*, SwsFilter*,        \
       const double*))                                                                                 \
    X(void, sws_freeContext, (SwsContext*))                                                            \
    X(unsigned, swscale_version, (void))                                                               \
    X(int, sws_getColorspaceDetails, (SwsContext*, int**, int*, int**, int*, int*, int*, int*))        \
    X(int, sws_setColorspaceDetails, (SwsContext*, const int*, int, const int*, int, int, int, int))   \
    X(const int*, sws_getCoefficients, (int))                                                          \
    X(SwsContext*, sws_getCachedContext,                                                               \
      (SwsContext*, int, int, enum AVPixelFormat, int, int, enum AVPixelFormat, int, SwsFilter*,       \
       SwsFilter*, const double*))

// Entries for slot 4. The pattern "libsw*.so.*" finds both this library and swscale, and
// is_library_file tells them apart by full name. swr_alloc_set_opts takes channel layouts as
// int64_t and formats as the opaque AVSampleFormat enum. A name missing from the loaded copy fails
// the whole load, so every entry here must exist in each library version that is to be accepted.
#define AVBIND_SWRESAMPLE_ENTRIES(X)                                                                   \
    X(int, swr_convert, (SwrContext*, uint8_t**, int, const uint8_t**, int))                           \
    X(SwrContext*, swr_alloc_set_opts,                                                                 \
      (SwrContext*, int64_t, enum AVSampleFormat, int, int64_t, enum AVSampleFormat, int, int, void*)) \
    X(int, swr_init, (SwrContext*))                                                                    \
    X(unsigned, swresample_version, (void))                                                            \
    X(int64_t, swr_get_delay, (SwrContext*, int64_t))                                                  \
    X(void, swr_free, (SwrContext**))                                                                  \
    X(SwrContext*, swr_alloc, (void))                                                                  \
    X(int, swr_set_channel_mapping, (SwrContext*, const int*))

// Entries for slot 5; first_load calls _avdevice_register_all when avdevice is loaded.
// avdevice_configuration and avdevice_license return strings that belong to the library, so they
// are usable only until the last avbind_unload closes it. As with every list, a missing name here
// fails the whole load even when the caller's required list leaves avdevice out.
#define AVBIND_AVDEVICE_ENTRIES(X)                                                                     \
    X(unsigned, avdevice_version, (void))                                                              \
    X(const char*, avdevice_configuration, (void))                                                     \
    X(const char*, avdevice_license, (void))                                                           \
    X(void, avdevice_register_all, (void))

// Entries for slot 6; first_load calls _avfilter_register_all when avfilter is loaded. Only these
// two are bound, and any other avfilter function must be added here before callers can reach it,
// since an unlisted function has no _ variable. A libavfilter.so.<major> that is found but lacks
// either name fails the whole load.
#define AVBIND_AVFILTER_ENTRIES(X)                                                                     \
    X(unsigned, avfilter_version, (void))                                                              \
    X(void, avfilter_register_all, (void))

// Slot 7 binds only its version function. report_versions prints this slot with its own format
// line, because kVersionLines holds only seven entries. As a single X call, this list needs no
// continuation backslash; adding a second entry would need one on this line.
#define AVBIND_POSTPROC_ENTRIES(X) X(unsigned, postproc_version, (void))
