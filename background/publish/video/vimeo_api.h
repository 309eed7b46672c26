// Uploads one video file to the user's Vimeo account (API 3.2, streaming
// upload): check the free quota, get an upload ticket, PUT the file to the
// ticket's upload link, ask how much arrived and resume from there, complete
// the upload for the video's URI; then set the video's texts and privacy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "video_common.h"

// Reply header lines kept by a request: every line when no names are wanted,
// otherwise the lines that contain one of the wanted names.
struct HeaderCapture {
    std::vector<std::string> lines;
    std::vector<std::string> wanted;

    // At most this many lines are kept from one reply.
    static constexpr size_t kMaxLines = 256;

    void AddLine(const char* line, size_t length);
};

class VimeoApiV3 {
public:
    // Request verbs.
    enum Verb { kGet = 0, kPost = 1, kDelete = 2, kPut = 3, kPatch = 4 };

    VimeoApiV3(const char* access_token, const char* token_type);
    virtual ~VimeoApiV3();
    VimeoApiV3(const VimeoApiV3&) = delete;
    VimeoApiV3& operator=(const VimeoApiV3&) = delete;

    // The request error and the API error, side by side, when either is set;
    // null otherwise.
    const ApiError* GetLastError() const;
    const ApiError& RequestError() const { return errors_[0]; }
    const ApiError& ApiErrorRecord() const { return errors_[1]; }

    // One API call.  `headers` holds extra request header lines on entry and
    // the captured reply header lines on return; `wanted` names the reply
    // headers to capture (all when empty) and is emptied on return.
    std::string RequestWithHeaders(const VParameterList& parameters, const std::string& url,
                                   std::string& content_type, long& status, std::vector<std::string>& headers,
                                   std::vector<std::string>& wanted, Verb verb);
    std::string Request(const VParameterList& parameters, const std::string& url, std::string& content_type,
                        long& status, Verb verb);
    static size_t OnHeader(char* line, size_t size, size_t count, void* client);
    void ParseErrorReply(long status, const std::string& body, const std::string& content_type,
                         const std::string& failure_message);

    // Free upload bytes of the user; 0 on any error.
    int64_t GetFreeQuota();
    // The upload; on success video_id holds the new video's id (digits).
    void UploadVideo(const char* path, std::string& video_id);
    // One request each; nothing at all when the text or the id is empty.
    void SetVideoName(const std::string& name, const std::string& video_id);
    void SetVideoDescription(const std::string& description, const std::string& video_id);
    void SetVideoTags(const std::string& tags, const std::string& video_id);
    void SetVideoPrivacy(const std::string& privacy, const std::string& video_id);

private:
    void ClearErrors();
    std::string AuthorizationLine() const;
    void PatchVideo(const VParameterList& fields, const std::string& path, Verb verb, const char* failure_message);

    std::string access_token_;
    std::string token_type_;
    ApiError errors_[2];  // request error, API error
    HeaderCapture capture_;
};

// The text of an HTTP status as error details give it, or null.
const char* HttpStatusText(long status);
