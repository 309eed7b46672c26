/*
 * Runs publish jobs on worker threads and manages their records. The publish manager keeps a job
 * in a thread record and starts PublishWorker on it, and the worker chooses a branch by the job's
 * target. ServerBranch logs in to the publication server by sending post.xml with the credentials,
 * saves the returned publication id into post.xml, synchronises the cache folder under a
 * process-wide lock, and then asks the server to activate the publication. VideoBranch uploads the
 * first .mp4 of the cache folder to Vimeo, YouTube or Facebook and records the video id. The
 * worker writes the end state to the status file before clearing the record's running flag, and
 * only then may the manager free or restart the record.
 */
#include "publish_worker.h"

#include <libxml/parser.h>
#include <libxml/xmlversion.h>
#include <strings.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "azure_api.h"
#include "bgt_hold.h"
#include "bgt_job_io.h"
#include "bgt_log.h"
#include "facebook_api.h"
#include "korvservices/tstamp.h"
#include "publish_job.h"
#include "render_sync.h"
#include "vimeo_api.h"
#include "youtube_api.h"

namespace {

// AbortFlag hands the atomic to SyncPublication as a plain byte pointer, which reads the right
// byte only if the atomic is exactly that one byte.
static_assert(sizeof(std::atomic<uint8_t>) == 1, "the abort request is read as one byte");

// These are used when KORV_PUBLISH_SERVER_URL or KORV_QMK_SERVER_URL is unset or empty;
// PublishServerUrl appends the handler name.
constexpr char kDefaultServerUrl[] = "https://vellora.korvane.com/";
constexpr char kDefaultQmkServerUrl[] = "https://quillmark.korvane.com/";

// Two synchronisations never run at once: the blob client, its upload
// threads and their callbacks exist once per process.
std::mutex g_sync_lock;

uint64_t NowStamp() { return TStamp::now().value(); }

// At most `max` bytes of `text`, every byte below 0x20 or above 0x7F replaced
// by a blank, so that a server's text stays on one log line.
std::string Cleaned(const char* text, size_t max) {
    // Copying stops at `max` bytes or at the first zero, and null gives an empty text; bytes 0x20
    // to 0x7F are kept, so e.g. "ok\r\n" becomes "ok  ".
    std::string out(text ? text : "", text ? strnlen(text, max) : 0);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7F) c = ' ';
    }
    return out;
}

// Copies at most size - 1 bytes and always terminates, so `size` must be at least 1; e.g. size 4
// and "abcdef" give "abc".
void CopyCut(char* buffer, size_t size, const char* text) {
    size_t n = strnlen(text, size - 1);
    memcpy(buffer, text, n);
    buffer[n] = 0;
}

bool Attr(xmlNode* node, const char* name, std::string* value) {
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!v) return false;
    *value = reinterpret_cast<const char*>(v);
    xmlFree(v);
    return true;
}

// A null value sets the attribute to an empty text rather than removing it.
void SetAttr(xmlNode* node, const char* name, const char* value) {
    xmlSetProp(node, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(value ? value : ""));
}

void RemoveAttr(xmlNode* node, const char* name) { xmlUnsetProp(node, reinterpret_cast<const xmlChar*>(name)); }

// Returns the first top-level <publish> element, which is the one the branches edit; a null
// document gives null.
xmlNode* FirstPublish(xmlDocPtr doc) {
    for (xmlNode* top = doc ? doc->children : nullptr; top; top = top->next)
        if (BgtXmlNameIs(top, "publish")) return top;
    return nullptr;
}

// The document as one text (a request body); empty when it cannot be made.
// The text may hold credentials: Wipe() it after use.
struct Body {
    std::string text;
    ~Body() { Wipe(); }
    void Wipe() {
        // The bytes are overwritten before clear(), which alone would leave the credential bytes
        // in the string's buffer.
        if (!text.empty()) memset(text.data(), 0, text.size());
        text.clear();
    }
};

// Any earlier body is wiped first, and libxml's dump buffer is zeroed before it is freed because
// it holds the uid and pwd attributes. A failed or empty dump gives false.
bool Serialise(xmlDocPtr doc, Body* body) {
    body->Wipe();
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpMemory(doc, &mem, &size);
    if (!mem) return false;
    if (size > 0) body->text.assign(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    memset(mem, 0, static_cast<size_t>(size > 0 ? size : 0));
    xmlFree(mem);
    return !body->text.empty();
}

// Saves post.xml formatted, in one piece: a crash leaves the old file or the
// new one.
bool SavePostXml(xmlDocPtr doc, const char* path) {
    // The dump is indented; an empty dump counts as a failure, and BgtReplaceFile does the write.
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemory(doc, &mem, &size, 1);
    if (!mem) return false;
    bool ok = size > 0 && BgtReplaceFile(path, mem, static_cast<size_t>(size));
    xmlFree(mem);
    return ok;
}

struct DocHolder {
    xmlDocPtr doc = nullptr;
    ~DocHolder() {
        if (doc) xmlFreeDoc(doc);
    }
};

// An empty variable counts as unset and gives the fallback.
std::string Setting(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v && *v ? std::string(v) : std::string(fallback);
}

std::string TextOr(const char* text, const char* fallback) { return text && *text ? text : fallback; }

// The state that one worker run shares between its branches; `d` refers to the job's own
// descriptor, so the branches see the texts and credentials read from post.xml.
struct Run {
    BGTWorkerGroup* group;
    PublishJob* job;
    BGTJobStatus* status;
    BGTPublishJobDescr& d;
    bool restarted = false;
    // The synchronisation was stopped by an abort: the job ends aborted.
    bool aborted = false;

    // Gives the atomic's single byte as a volatile byte pointer for code that polls a plain byte,
    // which the static_assert above allows.
    volatile const unsigned char* AbortFlag() const {
        return reinterpret_cast<volatile const unsigned char*>(&group->abort_request);
    }

    int32_t ServerBranch();
    int32_t Synchronise(const PublishServerReply& reply);
    int32_t VideoBranch();
    // No message is passed; the worker logs the error's text when the run ends.
    void Fail(int32_t code) { status->SetError(code, nullptr); }
};

// ---------------------------------------------------------------------------
// Publication server
// ---------------------------------------------------------------------------

int32_t Run::ServerBranch() {
    const int32_t target = job->Target();
    const char* offline = job->Offline() ? kr_pgettext(nullptr, "offline") : "";
    if (target == PUBLISH_TO_QMK) LogLine("Publication type: LUMETH Quillmark %s", offline);
    else LogLine("Publication type: KORVANE Vellora Publication %s", offline);

    std::string url = PublishServerUrl(target);
    if (url.empty()) {
        LogLine("Publication server URL is not an https:// URL: %s",
                Setting(target == PUBLISH_TO_QMK ? "KORV_QMK_SERVER_URL" : "KORV_PUBLISH_SERVER_URL", "").c_str());
        return BGT_ERR_HTTP_SOCKET;
    }
    std::unique_ptr<kr_http_socket> socket(new (std::nothrow) kr_http_socket);
    if (!socket) return BGT_ERR_HTTP_SOCKET;

    // post.xml is read again from disk, and the plaintext credentials come from the descriptor,
    // not from the file.
    DocHolder post;
    if (BgtReadXmlFile(d.post_xml_path, &post.doc) != BgtXmlRead::Ok) return BGT_ERR_PUBLISH_XML;
    xmlNode* publish = FirstPublish(post.doc);
    if (!publish) return BGT_ERR_PUBLISH_XML;

    // The deciphered credentials become uid and pwd attributes in memory only; they are removed
    // before each save, so the saved post.xml never holds them.
    SetAttr(publish, "uid", d.myal);
    SetAttr(publish, "pwd", d.myap);
    // A resumed job asks the server for an update of the existing publication.
    if (restarted) SetAttr(publish, "action", "update");
    Body body;
    if (!Serialise(post.doc, &body)) return BGT_ERR_XML_MEMORY;

    LogLine("Authenticating on MyKorvane server...");
    char* answer = socket->GetHttpData(url.c_str(), 1, body.text.data(), static_cast<int64_t>(body.text.size()),
                                       nullptr, nullptr);
    // The request body holds the credentials, so it is wiped as soon as the request returns.
    body.Wipe();
    int code = socket->GetStatusCode();
    PublishServerReply reply;
    // The reply is zeroed here because ParsePublishServerReply does not reset blob_prefix, which
    // would otherwise keep stack bytes when the server sends none.
    memset(&reply, 0, sizeof reply);
    // No answer, or any status other than 200, counts as a failed login whatever the cause.
    if (!answer || code != 200) {
        LogLine("Upload aborted, login credentials verification failed");
        if (answer && *answer) {
            LogLine("Server response <%i>: %s", code, Cleaned(answer, strlen(answer)).c_str());
        } else {
            LogLine("Did not receive any response from server, response code <%i>", code);
            if (socket->LastErrorString() && *socket->LastErrorString())
                LogLine("%s", LogText(socket->LastErrorString()).c_str());
        }
        return BGT_ERR_LOGIN;
    }
    // A nonzero code from the parser ends the job with that code.
    if (int32_t parsed = ParsePublishServerReply(answer, &reply)) {
        LogLine("Upload aborted");
        return parsed;
    }
    LogLine("Login credentials verified");

    // The server's publication id is saved into post.xml without the credentials, and a failed
    // save ends the job before anything is uploaded.
    SetAttr(publish, "id", reply.publication_id);
    RemoveAttr(publish, "uid");
    RemoveAttr(publish, "pwd");
    if (!SavePostXml(post.doc, d.post_xml_path)) return BGT_ERR_WRITE_XML;

    // The credentials go back into the document for the activation request.
    SetAttr(publish, "uid", d.myal);
    SetAttr(publish, "pwd", d.myap);
    int32_t sync = Synchronise(reply);
    if (sync != 0) {
        LogLine("Aborted all uploads");
        LogLine("Resume the uploads by updating your publication from the Publish dialog");
        return sync;
    }
    // Synchronise returns 0 when an abort ends its wait, so the flag is checked here to keep an
    // unfinished publication from being activated.
    if (group->abort_request.load() == 1) {
        // The synchronisation stopped part way: the publication may be
        // incomplete and is not made live.  The job ends aborted once the
        // status file says so.
        aborted = true;
        LogLine("Upload aborted by user");
        return 0;
    }

    // Activation sends the same document, now carrying the publication id and the credentials
    // again.
    SetAttr(publish, "action", "activate");
    if (!Serialise(post.doc, &body)) return BGT_ERR_XML_TO_BUFFER;
    answer = socket->GetHttpData(url.c_str(), 1, body.text.data(), static_cast<int64_t>(body.text.size()),
                                 nullptr, nullptr);
    body.Wipe();
    code = socket->GetStatusCode();
    // Only an exact "ok" body with status 200 counts as success; the credentials are then removed
    // and the file saved, and the save's result is not checked.
    if (answer && code == 200 && strcmp(answer, "ok") == 0) {
        RemoveAttr(publish, "uid");
        RemoveAttr(publish, "pwd");
        SavePostXml(post.doc, d.post_xml_path);
        LogLine("Publication was activated successfully");
        LogLine("Upload OK");
        return 0;
    }
    if (answer && code == 200) {
        // At most 127 bytes of the answer are shown, and the whole line is cut to 255 bytes.
        std::string line = "Failed to activate the publication. Server response:  " + Cleaned(answer, 127) + "...";
        if (line.size() > 255) line.resize(255);
        LogLine("%s", line.c_str());
        return BGT_ERR_UNEXPECTED_RESPONSE;
    }
    if (answer && *answer) {
        LogLine("Server response <%i>: %s", code, Cleaned(answer, 127).c_str());
        return BGT_ERR_UNEXPECTED_RESPONSE;
    }
    LogLine("Did not receive any response from server, response code <%i>", code);
    // A missing or empty answer gets its own error, apart from an unexpected one.
    return BGT_ERR_ACTIVATE;
}

// try_lock is retried every 100 ms so that an abort can end the wait, which a blocking lock could
// not. The lock is held until return, through the whole SyncPublication.
int32_t Run::Synchronise(const PublishServerReply& reply) {
    // Wait for another job's synchronisation to end; an abort ends the wait.
    std::unique_lock<std::mutex> lock(g_sync_lock, std::defer_lock);
    while (!lock.try_lock()) {
        if (group->abort_request.load() == 1) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    SyncPublicationArgs args;
    // A null cache folder is passed as empty; the arguments point into the reply and the
    // descriptor, both of which outlive the call.
    args.cache_folder = d.cache_folder ? d.cache_folder : "";
    args.sas_url = reply.sas_url;
    args.blob_prefix = reply.blob_prefix;
    args.publication_id = reply.publication_id;
    args.quota_mb = reply.quota;
    return SyncPublication(args, status, AbortFlag());
}

// ---------------------------------------------------------------------------
// Video services
// ---------------------------------------------------------------------------

struct FileListing {
    // Frees the listing on every return from VideoBranch.
    dir_list* list = nullptr;
    ~FileListing() {
        if (list) flist_delete(list);
    }
};

void LogClientError(const ApiError& e) {
    LogLine("%s", LogText(e.message).c_str());
}

// Logs a video client's request error, else its service error with the
// details, and the end of the upload; true when there was either.
template <class Client>
bool UploadFailed(const Client& client) {
    // A request error is reported ahead of a service error, and only the service error comes with
    // its details.
    if (client.RequestError().code) {
        LogClientError(client.RequestError());
    } else if (client.ApiErrorRecord().code) {
        LogClientError(client.ApiErrorRecord());
        LogLine("%s", LogText(client.ApiErrorRecord().details).c_str());
    } else {
        return false;
    }
    LogLine("Upload aborted");
    return true;
}

// Adapts the Facebook client's unsigned byte count to OnUploadProgress, with `state` passed
// through.
void OnVideoProgress(uint64_t bytes, void* state) { OnUploadProgress(static_cast<int64_t>(bytes), state); }

int32_t Run::VideoBranch() {
    const int32_t target = job->Target();
    // The post.xml attribute that holds this target's video id; any target other than Vimeo or
    // YouTube is taken as Facebook, the only other target this branch is given.
    const char* video_attr = target == PUBLISH_TO_VIMEO ? "vvid" : target == PUBLISH_TO_YOUTUBE ? "yvid" : "fbvid";
    if (target == PUBLISH_TO_VIMEO) LogLine("Publication type: Vimeo");
    else if (target == PUBLISH_TO_YOUTUBE) LogLine("Publish type: YouTube");
    else LogLine("Publish type: Facebook");
    auto present = [](const char* t) { return t && *t; };
    if (target == PUBLISH_TO_FACEBOOK) {
        if (present(d.title)) LogLine("Facebook Title: %s", LogText(d.title).c_str());
        if (present(d.description)) LogLine("Facebook Description: %s", LogText(d.description).c_str());
    } else {
        if (present(d.title)) LogLine("LUMETH Publication Title: %s", LogText(d.title).c_str());
        if (present(d.description)) LogLine("LUMETH Publication Description: %s", LogText(d.description).c_str());
        if (present(d.tags)) LogLine("LUMETH Publication Tags: %s", LogText(d.tags).c_str());
    }

    DocHolder post;
    xmlNode* publish = nullptr;
    if (BgtReadXmlFile(d.post_xml_path, &post.doc) == BgtXmlRead::Ok) publish = FirstPublish(post.doc);
    if (!publish) return BGT_ERR_PUBLISH_XML;  // nothing can be published without it

    std::string value;
    // A missing or non-numeric attribute gives 0, which is logged as a new publication; so does
    // the empty yvid a YouTube upload leaves.
    int64_t video_id = Attr(publish, video_attr, &value) ? strtoll(value.c_str(), nullptr, 10) : 0;
    if (video_id != 0) LogLine("Updating publication with video ID: %" PRId64, video_id);
    else LogLine("New publication");

    // Reads a host setting from post.xml, using the fallback only when the attribute is absent (an
    // empty value stays empty), and cuts it to 127 bytes.
    auto host_value = [&](const char* name, const char* fallback) {
        std::string v;
        if (!Attr(publish, name, &v)) v = fallback;
        if (v.size() > 127) v.resize(127);
        return v;
    };
    std::string category, privacy;
    if (target == PUBLISH_TO_YOUTUBE) {
        category = host_value("ycatid", "1");
        LogLine("YouTube video category ID: %s", LogText(category).c_str());
        privacy = host_value("ypriv", "private");
        LogLine("YouTube video privacy setting: %s", LogText(privacy).c_str());
    } else if (target == PUBLISH_TO_FACEBOOK) {
        category = host_value("fbcat", "OTHER");
        LogLine("Facebook video category: %s", LogText(category).c_str());
        privacy = host_value("fbpriv", "SELF");
        LogLine("Facebook video privacy setting: %s", LogText(privacy).c_str());
    }

    FileListing files;
    // A null cache folder is searched as an empty path.
    files.list = flist_findfiles(d.cache_folder ? d.cache_folder : "", "*.mp4", false, 0);
    if (!files.list) {
        LogLine("Failed to list the render directory: %s", LogText(d.cache_folder).c_str());
        return BGT_ERR_UPLOAD;
    }
    LogLine("Files to update/upload: %i", files.list->count);
    if (files.list->count < 1) {
        LogLine("No video file to upload in the render directory");
        return BGT_ERR_UPLOAD;
    }
    // Only the first file the listing gives is uploaded.
    const char* path = files.list->files[0];

    if (target == PUBLISH_TO_VIMEO) {
        // The new id is stored and post.xml saved before the metadata calls, so the id is kept
        // even when those calls fail; their results are not checked.
        VimeoApiV3 client(d.myal ? d.myal : "", d.myap ? d.myap : "");
        LogLine("Uploading: %s", LogText(path).c_str());
        std::string new_id;
        client.UploadVideo(path, new_id);
        if (UploadFailed(client)) return BGT_ERR_UPLOAD;
        LogLine("Upload OK");
        if (video_id == 0) LogLine("Vimeo video ID: %s", LogText(new_id).c_str());
        SetAttr(publish, "vvid", new_id.c_str());
        SavePostXml(post.doc, d.post_xml_path);
        std::string vpriv;
        // An absent vpriv attribute is passed on as an empty text.
        if (Attr(publish, "vpriv", &vpriv) && vpriv.size() > 127) vpriv.resize(127);
        client.SetVideoName(TextOr(d.title, ""), new_id);
        client.SetVideoPrivacy(vpriv, new_id);
        client.SetVideoDescription(TextOr(d.description, ""), new_id);
        client.SetVideoTags(TextOr(d.tags, ""), new_id);
        return 0;
    }

    if (target == PUBLISH_TO_YOUTUBE) {
        YoutubeApiV3 client(d.myal ? d.myal : "", d.myap ? d.myap : "");
        // Texts that are absent or empty are sent as ".".
        client.title = TextOr(d.title, ".");
        client.description = TextOr(d.description, ".");
        client.tags = TextOr(d.tags, ".");
        client.category_id = category;
        client.privacy_status = privacy;
        LogLine("Uploading: %s", LogText(path).c_str());
        client.UploadVideo(path);
        if (UploadFailed(client)) return BGT_ERR_UPLOAD;
        LogLine("Upload OK");
        // The service's upload reply carries no id the client keeps.
        SetAttr(publish, "yvid", "");
        SavePostXml(post.doc, d.post_xml_path);
        return 0;
    }

    // Facebook: progress is measured against the bytes of every file found.
    UploadProgressState progress;
    for (int i = 0; i < files.list->count; ++i) {
        int64_t size = file_size(files.list->files[i]);
        if (size > 0) progress.expected += static_cast<uint64_t>(size);
    }
    progress.status = status;
    FacebookGraphApi client(d.myal ? d.myal : "");
    client.progress_callback = OnVideoProgress;
    client.progress_data = &progress;
    client.progress_counter = 0;
    client.title = TextOr(d.title, ".");
    client.description = TextOr(d.description, ".");
    client.content_category = category;
    client.privacy = privacy;
    LogLine("Uploading: %s", LogText(path).c_str());
    std::string new_id;
    client.UploadVideo(path, new_id);
    // The callback is cleared after the upload, so the client keeps no pointer to `progress` on
    // this stack.
    client.progress_callback = nullptr;
    client.progress_data = nullptr;
    // A request error is reported ahead of a service error, as in UploadFailed.
    const ApiError* failed = client.RequestError().code ? &client.RequestError()
                             : client.ApiErrorRecord().code ? &client.ApiErrorRecord()
                                                            : nullptr;
    if (failed) {
        LogLine("Upload aborted");
        LogLine(failed == &client.RequestError() ? "HTTP error %i: %s (%s)" : "Facebook API error %i: %s (%s)",
                failed->code, LogText(failed->message).c_str(), LogText(failed->details).c_str());
        LogLine("%s (%s)", LogText(failed->message).c_str(), LogText(failed->details).c_str());
        return BGT_ERR_UPLOAD;
    }
    LogLine("Upload OK");
    SetAttr(publish, "fbvid", new_id.c_str());
    SavePostXml(post.doc, d.post_xml_path);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Login reply
// ---------------------------------------------------------------------------

int32_t ParsePublishServerReply(const char* text, PublishServerReply* reply) {
    // The fields are reset except blob_prefix, which ServerBranch clears beforehand. Only text
    // containing "<publish" is parsed as XML, each <publish> element overwrites what an earlier
    // one gave, and success needs both the SAS URL and the publication id.
    reply->version[0] = 0;
    reply->publication_id[0] = 0;
    reply->sas_url[0] = 0;
    reply->quota = 0;
    LIBXML_TEST_VERSION
    if (!text) text = "";
    xmlDocPtr doc = nullptr;
    if (strstr(text, "<publish")) {
        BgtXmlInit();
        // The length is capped at INT32_MAX so it fits xmlReadMemory's int.
        doc = xmlReadMemory(text, static_cast<int>(strnlen(text, INT32_MAX)), nullptr, nullptr, kBgtXmlReadOptions);
    }
    if (doc) {
        for (xmlNode* top = doc->children; top; top = top->next) {
            if (!BgtXmlNameIs(top, "publish")) continue;
            std::string v;
            if (Attr(top, "version", &v)) CopyCut(reply->version, sizeof reply->version, v.c_str());
            if (Attr(top, "id", &v)) CopyCut(reply->publication_id, sizeof reply->publication_id, v.c_str());
            if (Attr(top, "sas", &v)) CopyCut(reply->sas_url, sizeof reply->sas_url, v.c_str());
            if (Attr(top, "blob_prefix", &v)) CopyCut(reply->blob_prefix, sizeof reply->blob_prefix, v.c_str());
            // A non-numeric quota gives 0.
            if (Attr(top, "quota", &v)) reply->quota = strtoll(v.c_str(), nullptr, 10);
        }
        xmlFreeDoc(doc);
        if (reply->sas_url[0] && reply->publication_id[0]) {
            if (reply->version[0]) LogLine("KORVANE Vellora Publish version: %s", LogText(reply->version).c_str());
            LogLine("KORVANE Vellora Publication ID: %s", LogText(reply->publication_id).c_str());
            if (reply->blob_prefix[0]) LogLine("Publication prefix: %s", LogText(reply->blob_prefix).c_str());
            return BGT_ERR_NONE;
        }
        LogLine("Received incomplete XML document from KORVANE Vellora Server");
        if (!reply->sas_url[0]) LogLine("Missing SAS (Shared Access Signature)");
        if (!reply->publication_id[0]) LogLine("Missing Publication ID");
        return BGT_ERR_SERVER_INCOMPLETE;
    }
    // Non-XML answers end up here, as does XML that fails to parse. "-14" within the first 255
    // cleaned bytes means an unknown publication, and "Invalid user" anywhere means a bad user;
    // neither is logged here.
    std::string head = Cleaned(text, 255);
    if (head.find("-14") != std::string::npos) return BGT_ERR_UNKNOWN_PUBLICATION;
    if (strstr(text, "Invalid user")) return BGT_ERR_INVALID_USER;
    LogLine("%s: %s...", "Received unexpected response from KORVANE Vellora Server", head.c_str());
    return BGT_ERR_SERVER_UNEXPECTED;
}

std::string PublishServerUrl(int32_t target) {
    std::string base = target == PUBLISH_TO_QMK ? Setting("KORV_QMK_SERVER_URL", kDefaultQmkServerUrl)
                                                : Setting("KORV_PUBLISH_SERVER_URL", kDefaultServerUrl);
    if (base.size() < 9 || strncasecmp(base.c_str(), "https://", 8) != 0) return std::string();
    if (base.back() != '/') base += '/';
    return base + (target == PUBLISH_TO_QMK ? "QMKHandlerV01.ashx" : "PublishHandlerV01.ashx");
}

// ---------------------------------------------------------------------------
// The worker
// ---------------------------------------------------------------------------

int PublishWorker(void* argument) {
    // The group record carries the job and the wake object for this run.
    BGTWorkerGroup* group = static_cast<BGTWorkerGroup*>(argument);
    const BGTWake* wake = group->wake;
    PublishJob* job = static_cast<PublishJob*>(group->job);
    BGTJobStatus* status = job->Status();
    Run run{group, job, status, job->Descr()};

    // The restart flag is used up here, so a later run counts as restarted only if ResumeJob sets
    // it again.
    run.restarted = run.d.restart != 0;
    run.d.restart = 0;
    run.d.new_publication = 0;
    if (run.restarted) status->SetProgress(0.0);
    mp_schedule_low();
    LogLine("=========================");
    LogLine("Starting Publisher upload");
    LogLine("=========================");
    LogLine("Render directory: %s", LogText(run.d.cache_folder).c_str());
    // The processing state is written to the status file before any network work starts.
    status->SetState(BGT_JOB_PROCESSING);
    status->SetTimestamp(NowStamp());
    job->WriteStatusFile();

    int32_t code = BGT_ERR_NONE;
    switch (job->Target()) {
        case PUBLISH_TO_WEB:
        case PUBLISH_TO_QMK: code = run.ServerBranch(); break;
        case PUBLISH_TO_VIMEO:
        case PUBLISH_TO_YOUTUBE:
        case PUBLISH_TO_FACEBOOK: code = run.VideoBranch(); break;
        default: code = BGT_ERR_PUBLISH_XML; break;
    }
    // A branch's code goes into the status, and the status error read next also counts any error
    // set there by any other path.
    if (code != BGT_ERR_NONE) run.Fail(code);

    int32_t error = status->GetError();
    int32_t end = BGT_JOB_COMPLETED;
    if (error != BGT_ERR_NONE) {
        status->SetProgress(0.0);
        end = BGT_JOB_ERROR;
        LogLine("%s", BGTJobErrorText[BGTJobErrorChecked(error)]);
    } else if (run.aborted || group->abort_request.load()) {
        status->SetProgress(0.0);
        end = BGT_JOB_ABORTED;
    } else {
        status->SetTimestamp(NowStamp());
        status->SetProgress(1.0);
    }
    // The state changes last, and only once the status file saying it has
    // replaced the old one: a reader who sees the end state also sees the
    // progress and time stamp that go with it, and finds the file saying it.
    job->WriteStatusFileWithState(end);

    // The last touch of the record: from here on it and the job may be freed
    // or restarted.
    group->abort_request.store(0);
    group->running.store(0);
    if (wake) wake->Notify();
    return 0;
}

// ---------------------------------------------------------------------------
// The publish manager
// ---------------------------------------------------------------------------

namespace {

// Starts the worker of a record; false (job set to error 18) when the thread
// could not start.
bool StartPublishWorker(bgt_thread_record* record, BGTJob* job) {
    // running is set before the thread starts, so this store can never come after the worker's own
    // final store of 0. If the start fails, running is cleared again and the thread id set to -1.
    record->group.running.store(1);
    record->thread_id = mp_start_thread("Publish-Process", PublishWorker, &record->group);
    if (record->thread_id < 0) {
        LogLine("Failed to start worker thread, job id <%s>", LogText(job->Id()).c_str());
        record->thread_id = -1;
        record->group.running.store(0);
        job->Status()->SetError(BGT_ERR_START_THREAD, nullptr);
        job->Status()->SetState(BGT_JOB_ERROR);
        return false;
    }
    return true;
}

// The manager factory that BGTInstallPublishJobs registers.
BGTTypeManager* CreatePublishManager(const BGTWake* wake) { return new BGTPublishManager(wake); }

}  // namespace

BGTPublishManager::BGTPublishManager(const BGTWake* wake)
    : BGTTypeManager(wake, {"Background worker thread still running, failed to end thread id %i (publisher)",
                             "Failed to end publish thread id %i",
                             "Publisher: Background worker thread exited, id %i"}) {}

// Threads are ended first; the blob client is destroyed only when no worker is left to use it.
BGTPublishManager::~BGTPublishManager() {
    EndThreads();
    // The blob client goes with the last of its users.
    if (!WorkersLeft()) AzurePublishAPI::DestroyInstance();
}

// The outputs are reset first, and the mutex is held throughout. A duplicate job or a failed
// record gives false with *kept false. When EndedEarlier is false the status is reset and a worker
// started; a failed start still keeps the record and returns false.
bool BGTPublishManager::AddJob(BGTJob* job, bool* kept, bool* duplicate) {
    *kept = false;
    if (duplicate) *duplicate = false;
    if (!job) return false;
    BGTHold lock(mutex_);
    if (AlreadyHeld(job, duplicate)) return false;
    LogLine("Adding Publisher Job to the queue, id <%s>", LogText(job->Id()).c_str());
    bgt_thread_record* record = NewRecord(job);
    if (!record) return false;

    bool result = true;
    if (!EndedEarlier(job, "Publisher")) {
        BGTJobStatus* status = job->Status();
        status->SetState(BGT_JOB_WAITING);
        status->SetError(BGT_ERR_NONE, nullptr);
        status->SetFlags(0);
        result = StartPublishWorker(record, job);
        if (result) LogLine("Started uploading (Publisher), job id <%s>", LogText(job->Id()).c_str());
    }
    records_.push_back(record);
    *kept = true;
    return result;
}

// Resets the status and sets restart, so the worker clears the progress and sends the "update"
// action.
bool BGTPublishManager::ResumeJob(const char* id) {
    BGTHold lock(mutex_);
    bgt_thread_record* record = RecordToResume(id);
    if (!record) return false;
    PublishJob* job = static_cast<PublishJob*>(record->group.job);
    BGTJobStatus* status = job->Status();
    status->SetState(BGT_JOB_WAITING);
    status->SetProgress(0.0);
    status->SetError(BGT_ERR_NONE, nullptr);
    status->SetFlags(0);
    job->Descr().restart = 1;
    if (!StartPublishWorker(record, job)) return false;
    LogLine("Restarted publishing, job id <%s>", LogText(job->Id()).c_str());
    return true;
}

// Missing texts are reported as empty strings; the report points into the job's descriptor.
void BGTPublishManager::DescribeJob(BGTJob* base, BGTJobReport* report) {
    PublishJob* job = static_cast<PublishJob*>(base);
    const BGTPublishJobDescr& d = job->Descr();
    report->name = d.title ? d.title : "";
    report->construct_uuid = d.construct_uuid;
    report->destination = d.cache_folder ? d.cache_folder : "";
}

// Called at program start by the static object in install_publish_jobs.cpp.
void BGTInstallPublishJobs() {
    BGTSetPublishJobFactory(CreatePublishJob);
    BGTSetPublishManagerFactory(CreatePublishManager);
}
