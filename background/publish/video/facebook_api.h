// Uploads one video file to the user's Facebook account through the Graph
// API's resumable video upload (version 2.12): read the profile for the user
// id, open an upload session, send the chunks the service asks for, close the
// session with the video's texts.
#pragma once

#include <cstdint>
#include <string>

#include "video_common.h"

class FacebookGraphApi {
public:
    explicit FacebookGraphApi(const char* access_token);
    virtual ~FacebookGraphApi();
    FacebookGraphApi(const FacebookGraphApi&) = delete;
    FacebookGraphApi& operator=(const FacebookGraphApi&) = delete;

    // The request error and the API error, side by side, when either is set;
    // null otherwise.
    const ApiError* GetLastError() const;
    const ApiError& RequestError() const { return errors_[0]; }
    const ApiError& ApiErrorRecord() const { return errors_[1]; }

    // The whole upload; success is both error codes 0, and video_id then holds
    // the id the service gave when the session opened.
    void UploadVideo(const char* path, std::string& video_id);

    void GetProfile(std::string& user_id, std::string& user_name);
    void StartUpload(int64_t file_size, const std::string& user_id, std::string& video_id, int64_t& start_offset,
                     int64_t& end_offset, std::string& session_id);
    // Sends bytes [start, start + length) of the file; on success start and
    // length describe the next chunk the service wants (length 0: done).
    void TransferChunk(const std::string& user_id, const char* path, int64_t& start_offset, int64_t& length,
                       const std::string& session_id);
    void FinishUpload(const std::string& session_id, const std::string& user_id);

    // One Graph API call: a form POST of the parameters.  Returns the reply body.
    std::string Request(const VParameterList& parameters, const std::string& url, std::string& content_type);
    void ParseErrorReply(const std::string& body, const std::string& content_type, const std::string& failure_message);

    static size_t OnLocationHeader(char* line, size_t size, size_t count, void* slot);

    // Set by the caller before UploadVideo; empty texts are left out.
    std::string title;
    std::string description;
    std::string content_category;
    std::string privacy;
    uint64_t progress_counter = 0;  // video bytes uploaded so far
    VideoProgressCallback progress_callback = nullptr;
    void* progress_data = nullptr;

    // The last "Location" header of a Graph API reply (not used further).
    std::string location;

private:
    void ClearErrors();
    std::string VideosUrl(const std::string& user_id) const;

    std::string application_id_;
    std::string access_token_;
    ApiError errors_[2];  // request error, API error
};
