// Uploads one video file to the user's YouTube channel through the Data API
// v3 resumable upload: a POST announces the video with its metadata and
// returns the upload session's URL in its Location header; one PUT then sends
// the whole file there.
#pragma once

#include <string>

#include "video_common.h"

class YoutubeApiV3 {
public:
    YoutubeApiV3(const char* access_token, const char* token_type);
    virtual ~YoutubeApiV3();
    YoutubeApiV3(const YoutubeApiV3&) = delete;
    YoutubeApiV3& operator=(const YoutubeApiV3&) = delete;

    // The request error and the API error, side by side, when either is set;
    // null otherwise.
    const ApiError* GetLastError() const;
    const ApiError& RequestError() const { return errors_[0]; }
    const ApiError& ApiErrorRecord() const { return errors_[1]; }

    // The upload; success is both error codes 0.
    void UploadVideo(const char* path);

    // The JSON video resource sent with the initiation request (also clears
    // both error records).
    std::string MakeVideoResource();

    static size_t OnLocationHeader(char* line, size_t size, size_t count, void* slot);
    void ParseErrorReply(const std::string& body, const std::string& content_type, const std::string& failure_message);

    // Set by the caller before UploadVideo.  tags: comma-separated.
    std::string title;
    std::string description;
    std::string tags;
    std::string category_id;
    std::string privacy_status;

    // The upload session URL from the last initiation reply.
    std::string location;

private:
    void ClearErrors();

    std::string access_token_;
    std::string token_type_;
    ApiError errors_[2];  // request error, API error
};

// name=value pairs joined by the separator, without any encoding.
std::string join_parameters(const VParameterList& list, const char* separator);
