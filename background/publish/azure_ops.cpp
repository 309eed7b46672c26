// The four blob-storage operations the publication upload needs, and the
// reading of error replies.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <strings.h>

#include "azure_api.h"

namespace {

// Builds an error in one expression, so a function can return it directly.
az_error make_error(const char* code, const char* message, const char* explanation) {
    az_error e;
    e.Set(code, message, explanation);
    return e;
}

// Matches element nodes only, ignoring case in the name.
bool name_is(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && strcasecmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The text of an element; with several text nodes the last one counts.
std::string element_text(const xmlNode* node, bool* present = nullptr) {
    std::string text;
    bool found = false;
    for (const xmlNode* c = node->children; c; c = c->next) {
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
            text = reinterpret_cast<const char*>(c->content);
            found = true;
        }
    }
    if (present) *present = found;
    return text;
}

// Returns a malloc'd copy of the element's text, or null when the element has no text node. An
// empty element therefore gives null, not "". The caller frees the copy with free.
char* element_copy(const xmlNode* node) {
    bool present = false;
    std::string t = element_text(node, &present);
    return present ? strdup(t.c_str()) : nullptr;
}

// Parses a reply body without touching the network or expanding entities.
xmlDoc* parse_body(const RequestObj& request) {
    // Checks that the libxml2 library loaded matches the headers compiled against. An empty body
    // yields no document.
    LIBXML_TEST_VERSION
    if (!request.body.data || !request.body.length) return nullptr;
    // The length is cast to int, as xmlReadMemory takes. NOERROR and NOWARNING keep libxml2 from
    // printing parse messages.
    return xmlReadMemory(request.body.data, static_cast<int>(request.body.length), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// Joins the container path and the operation's own part with one '/', for example "box" and
// "a/b.jpg" give "box/a/b.jpg". When either is empty, the other is returned alone.
std::string join_resource(const std::string& container, const std::string& own) {
    if (container.empty()) return own;
    if (own.empty()) return container;
    return container + "/" + own;
}

}  // namespace

AzBlobList::~AzBlobList() { Clear(); }

// The strings were made by strdup or element_copy, so they are released with free. Null fields are
// fine.
void AzBlobList::Clear() {
    for (az_blob_entry& e : entries) {
        std::free(e.name);
        std::free(e.etag);
        std::free(e.content_type);
        std::free(e.blob_type);
    }
    entries.clear();
}

// Turns backslashes into slashes and trims slashes at both ends, so "\\a\\b//" gives "a/b". Null,
// empty or slash-only text gives "".
std::string NormalizeBlobPath(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s)
        if (c == '\\') c = '/';
    size_t a = s.find_first_not_of('/');
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of('/');
    return s.substr(a, b - a + 1);
}

// The flag is set by another thread while the transfer runs.
static bool abort_set(volatile const unsigned char* flag) {
    // Only the value 1 counts as an abort. The acquire load reads the flag that the other thread
    // writes.
    return flag && __atomic_load_n(const_cast<const unsigned char*>(flag), __ATOMIC_ACQUIRE) == 1;
}

// Has the shape of a transfer progress callback and returns 1 to stop the transfer once the abort
// flag is set.
int IsAbortRequested(void* abort_flag, double, double, double, double) {
    return abort_set(static_cast<volatile const unsigned char*>(abort_flag)) ? 1 : 0;
}

// Pads the number to 16 digits before Base64, so block 7 is encoded from "0000000000000007" and
// every id of a blob has the same length.
std::string MakeBlockId(uint32_t block_number) {
    char id[32];
    std::snprintf(id, sizeof id, "%016i", static_cast<int>(block_number));
    return base64_encode(std::string(id));
}

// Turns a finished reply into an error, or into success when the reply has nothing to object to. A
// transport failure comes first. Next, an XML body is read for Error/Code, Message and
// AuthenticationErrorDetail. Any other body type counts as an error of `message`. HTTP status is
// not checked here.
az_error ParseStorageErrorResponse(RequestObj& request, const std::string& content_type, const char* message) {
    if (request.result.code != 0)
        return make_error(std::to_string(request.result.code).c_str(), request.result.text.c_str(), nullptr);
    // A reply with no body, or one marked "none", gives no error here. Its status is judged by the
    // caller.
    if (content_type == "none" || !request.body.data || request.body.length == 0) return az_error();
    if (content_type.find("application/xml") != std::string::npos) {
        xmlDoc* doc = parse_body(request);
        // XML that does not parse, or that has no Code, is not reported as a storage error.
        if (!doc) return az_error();
        std::string code, msg, detail;
        for (xmlNode* n = xmlDocGetRootElement(doc); n; n = n->next) {
            if (!name_is(n, "Error")) continue;
            for (xmlNode* c = n->children; c; c = c->next) {
                if (name_is(c, "Code")) code = element_text(c);
                else if (name_is(c, "Message")) msg = element_text(c);
                else if (name_is(c, "AuthenticationErrorDetail")) detail = element_text(c);
            }
        }
        xmlFreeDoc(doc);
        if (!code.empty()) return make_error(code.c_str(), msg.c_str(), detail.c_str());
        return az_error();
    }
    // A non-XML body is an error even when its status would have been a success.
    std::string explanation;
    if (content_type.find("application/json") != std::string::npos)
        explanation = "Expected XML response, but received JSON";
    else if (content_type.find("text/html") != std::string::npos)
        explanation = "Expected XML response, but received HTML";
    else
        explanation = "Received unexpected response of type <" + content_type + ">";
    return make_error("Error", message, explanation.c_str());
}

// Appends the blobs of one listing page to `list` without clearing it, so pages accumulate.
// `marker` is set to NextMarker's text, or stays empty on the last page. An empty or unparsable
// body fails.
az_error ParseBlobList(RequestObj& request, AzBlobList& list, std::string& marker) {
    marker.clear();
    if (!request.body.data || request.body.length == 0)
        return make_error("EmptyList", "No response data received", "Data not sufficient to extract blob/filename list from");
    xmlDoc* doc = parse_body(request);
    // A reply cut short or garbled is no page: taken as an empty one, every
    // file would seem missing from the container.
    if (!doc)
        return make_error("InvalidList", "Failed to list media blobs", "The listing reply is not well-formed XML");
    for (xmlNode* root = xmlDocGetRootElement(doc); root; root = root->next) {
        if (!name_is(root, "EnumerationResults")) continue;
        for (xmlNode* c = root->children; c; c = c->next) {
            if (name_is(c, "NextMarker")) {
                marker = element_text(c);
            } else if (name_is(c, "Blobs")) {
                for (xmlNode* b = c->children; b; b = b->next) {
                    if (!name_is(b, "Blob")) continue;
                    // Fields missing from the reply keep their defaults: null strings and a length
                    // of 0.
                    az_blob_entry e;
                    for (xmlNode* f = b->children; f; f = f->next) {
                        // When an element repeats, the earlier copy is freed and the last one is
                        // kept.
                        if (name_is(f, "Name")) {
                            std::free(e.name);
                            e.name = element_copy(f);
                        } else if (name_is(f, "Properties")) {
                            for (xmlNode* p = f->children; p; p = p->next) {
                                if (name_is(p, "Content-Length")) {
                                    // A length that is missing or not a number reads as 0.
                                    e.content_length = std::strtoll(element_text(p).c_str(), nullptr, 10);
                                } else if (name_is(p, "Etag")) {
                                    std::free(e.etag);
                                    e.etag = element_copy(p);
                                } else if (name_is(p, "Content-Type")) {
                                    std::free(e.content_type);
                                    e.content_type = element_copy(p);
                                } else if (name_is(p, "BlobType")) {
                                    std::free(e.blob_type);
                                    e.blob_type = element_copy(p);
                                }
                            }
                        }
                    }
                    // When the append fails, the entry's strings are freed here, since the list
                    // does not own them.
                    if (!list.entries.push_back(e)) {
                        std::free(e.name);
                        std::free(e.etag);
                        std::free(e.content_type);
                        std::free(e.blob_type);
                    }
                }
            }
        }
    }
    xmlFreeDoc(doc);
    return az_error();
}

// Every operation passes through this sequence: it stops on an earlier transport error, builds the
// resource, prepares the request, attaches the upload file and the abort check, performs the
// request, then reads the error body and checks for `expected_status`. A `no_resource` error is
// returned when the container and the own part are both empty.
az_error AzurePublishAPI::Exchange(RequestObj& request, int verb, const VParameterList& headers,
                                   const VParameterList& parameters, const std::string& own_part,
                                   const std::string& body, int64_t content_length, int expected_status,
                                   const char* error_message, const az_error& no_resource, FILE* upload,
                                   volatile const unsigned char* abort_flag, PieceDigester* sent) {
    if (request.result.code != 0)
        return make_error(std::to_string(request.result.code).c_str(), request.result.text.c_str(), nullptr);
    std::string resource = join_resource(resource_path, own_part);
    if (resource.empty()) return no_resource;
    // The length is passed by address, and PrepareRequest uses it only when there is no body.
    az_error err = PrepareRequest(request, verb, headers, parameters, resource, body, &content_length);
    if (err.failed) return err;
    if (upload) {
        // When `sent` is given, PieceDigester::Seen receives the bytes as they are read for
        // sending.
        if (!request.SetUploadFile(upload, content_length, sent ? PieceDigester::Seen : nullptr, sent))
            return make_error(std::to_string(request.result.code).c_str(), request.result.text.c_str(), nullptr);
        request.progress = IsAbortRequested;
        request.progress_user = const_cast<unsigned char*>(abort_flag);
    }
    std::string content_type;
    if (!request.Perform(content_type)) {
        // A block stopped on the user's request is not a failure of the upload.
        if (upload && abort_set(abort_flag)) return az_error();
        return make_error(std::to_string(request.result.code).c_str(), request.result.text.c_str(), nullptr);
    }
    // The abort check is removed once the transfer is over, so it cannot outlast the flag it
    // points to.
    request.progress = nullptr;
    request.progress_user = nullptr;
    err = ParseStorageErrorResponse(request, content_type, error_message);
    if (err.failed) return err;
    // The storage error body takes precedence over the status code.
    return az_error::FromResponse(request, expected_status);
}

// Lists the container page by page into `list`, following NextMarker until a page has none. `list`
// is cleared first and holds every page's entries on success. On failure it may keep the pages
// read so far.
az_error AzurePublishAPI::ListBlobs(AzBlobList& list, const char* prefix) {
    list.Clear();
    std::string marker;
    const az_error no_resource = make_error("NoResource", "Failed to retrieve file list", "No container name specified");
    // A continuation marker seen before, or more pages than any listing
    // holds, means the service would page forever.
    std::set<std::string> markers_seen;
    int pages = 0;
    do {
        // The first page has an empty marker and is never recorded. A marker the service returns
        // twice, or a page count over list_page_limit, ends the listing with an error.
        if (++pages > list_page_limit || (!marker.empty() && !markers_seen.insert(marker).second))
            return make_error("ListingDoesNotEnd", "Failed to list media blobs",
                              "The service's listing repeats itself or does not end");
        RequestObj request;
        VParameterList headers, params;
        params.Add("restype", "container");
        params.Add("comp", "list");
        params.Add("include", "metadata,snapshots,uncommittedblobs");
        params.Add("maxresults", std::to_string(list_page_size).c_str());
        if (!marker.empty()) params.Add("marker", marker.c_str());
        // The prefix is normalised and given one trailing slash, so "a\\b/" lists blobs under
        // "a/b/". A null or empty prefix lists the whole container.
        if (prefix && *prefix) params.Add("prefix", (NormalizeBlobPath(prefix) + "/").c_str());
        // The own part is empty, so the request goes to the container path that the SAS gave.
        az_error err = Exchange(request, AZ_GET, headers, params, "", "", 0, 200, "Failed to list media blobs",
                                no_resource, nullptr, nullptr);
        if (err.failed) return err;
        err = ParseBlobList(request, list, marker);
        if (err.failed) return err;
    } while (!marker.empty());
    return az_error();
}

az_error AzurePublishAPI::DeleteBlob(const char* blob_name, const char* snapshot) {
    RequestObj request;
    VParameterList headers, params;
    // The whole name as the listing gave it, never a part of it nor with its
    // bytes changed: a backslash belongs to the name, and a name cut or
    // rewritten at a separator would delete another blob.
    std::string name = blob_name ? blob_name : "";
    // With a snapshot only that snapshot is deleted. Without one, the blob and its snapshots are
    // deleted together.
    if (snapshot && *snapshot) params.Add("snapshot", snapshot);
    else headers.Add("x-ms-delete-snapshots", "include");
    const az_error no_resource = make_error("NoResource", "Failed to delete file", "No blob/filename specified");
    if (name.empty()) return no_resource;
    return Exchange(request, AZ_DELETE, headers, params, name, "", 0, 202, "Failed to delete file", no_resource,
                    nullptr, nullptr);
}

// Sends `block_size` bytes from the file's current position as one uncommitted block of
// `blob_name`. The service answers 201 on success.
az_error AzurePublishAPI::PutBlock(FILE* file, uint32_t block_number, int32_t block_size, const char* blob_name,
                                   volatile const unsigned char* abort_flag, PieceDigester* sent) {
    RequestObj request;
    VParameterList headers, params;
    params.Add("comp", "block");
    params.Add("blockid", MakeBlockId(block_number).c_str());
    const az_error no_resource = make_error("NoResource", "Failed to upload", "No blob/filename specified");
    std::string name = blob_name ? blob_name : "";
    if (name.empty()) return no_resource;
    // Without a caller's flag, a flag that stays 0 is used, so the transfer always has a flag to
    // check.
    static const unsigned char never = 0;
    az_error err = Exchange(request, AZ_PUT, headers, params, name, "", block_size, 201, "Failed to upload file",
                            no_resource, file, abort_flag ? abort_flag : &never, sent);
    // The total is updated only under the mutex, because several upload threads finish blocks at
    // once.
    if (!err.failed && progress_callback && g_callback_mutex) {
        mp_get_mutex(g_callback_mutex);
        uploaded_bytes += block_size;
        progress_callback(uploaded_bytes, progress_user);
        mp_release_mutex(g_callback_mutex);
    }
    return err;
}

// Commits blocks first to first+count-1 as the blob's content and sets metadata and, for known
// extensions, the content type. The service answers 201 on success.
az_error AzurePublishAPI::PutBlockList(int32_t first, int32_t count, const char* blob_name,
                                       const VParameterList& metadata) {
    RequestObj request;
    VParameterList headers, params;
    params.Add("comp", "blocklist");
    for (int i = 0; i < metadata.count; ++i) {
        // Each metadata pair becomes an "x-ms-meta-" header. A null name leaves only the prefix.
        std::string name = std::string("x-ms-meta-") + (metadata.pairs[i].name ? metadata.pairs[i].name : "");
        headers.Add(name.c_str(), metadata.pairs[i].value);
    }
    // The extension check ignores case and finds the text anywhere in the name, so "clip.mov" and
    // "CLIP.MP4" both get video/mp4.
    std::string upper = blob_name ? blob_name : "";
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (upper.find(".JPG") != std::string::npos)
        headers.Add("x-ms-blob-content-type", "image/jpeg");
    else if (upper.find(".MOV") != std::string::npos || upper.find(".MP4") != std::string::npos)
        headers.Add("x-ms-blob-content-type", "video/mp4");
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // The ids are made as PutBlock made them. A count of 0 commits an empty list.
    for (int32_t j = 0; j < count; ++j)
        body += "<Latest>" + MakeBlockId(static_cast<uint32_t>(first + j)) + "</Latest>";
    body += "</BlockList>";
    const az_error no_resource = make_error("NoResource", "Failed to commit the file (blob)", "No resource/filename specified");
    std::string name = blob_name ? blob_name : "";
    if (name.empty()) return no_resource;
    return Exchange(request, AZ_PUT, headers, params, name, body, static_cast<int64_t>(body.size()), 201,
                    "Failed to upload file", no_resource, nullptr, nullptr);
}
