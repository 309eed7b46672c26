/*
 * Loads a publish job from its job element and from the post.xml it points at, and deciphers the
 * account credentials stored there. LoadJobElement takes the cache folder from the job element and
 * builds post.xml's path from it. ReadPostXml then fills in the target, the offline flag, the
 * texts and the credentials. Each credential passes through ReadCredential, which base64-decodes
 * it and deciphers it with XXTEA under the key PublishCredentialKey chooses. The descriptor owns
 * every heap text: a text is freed before it is replaced, and credentials are overwritten before
 * their memory is released.
 */
#include "publish_job.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "bgt_delete_self.h"
#include "bgt_job_io.h"
#include "bgt_log.h"
#include "request_util.h"

namespace {

// Copies exactly `length` bytes and then adds a terminating zero, so the copy ends at `length`
// even when the source has no zero there; it is released with delete[] through FreeText.
char* DupText(const char* text, size_t length) {
    char* copy = new char[length + 1];
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

char* DupText(const char* text) { return DupText(text, strlen(text)); }

// The pointer is taken by reference and left null, so a later FreeText, FreeTexts or the
// destructor does nothing more to it.
void FreeText(char*& text) {
    delete[] text;
    text = nullptr;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The value of the attribute `name` (exact name) of `node`; false when absent.
bool ExactAttr(xmlNode* node, const char* name, std::string* value) {
    // xmlGetProp hands back a copy the caller must free, so the value goes into the string before
    // xmlFree.
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!v) return false;
    *value = reinterpret_cast<const char*>(v);
    xmlFree(v);
    return true;
}

// The content of the last child of `node` of the given type, or false when it
// has none.
bool LastChildText(xmlNode* node, xmlElementType type, std::string* text) {
    // Every matching child overwrites the text, so the last one wins; a matching node with null
    // content gives an empty text and still counts as found.
    bool found = false;
    for (xmlNode* c = node->children; c; c = c->next) {
        if (c->type != type) continue;
        text->assign(c->content ? reinterpret_cast<const char*>(c->content) : "");
        found = true;
    }
    return found;
}

// The built-in credential key.  It is put together on the stack from pieces,
// so that it does not lie in the program as one run of bytes.
void BuiltInKey(unsigned char key[16]) {
    const uint32_t a = 0x3A5C17E2u, b = 0x5D0BE45Cu;
    const uint32_t words[4] = {a ^ 0x7133659Au, b ^ 0x2C6E8831u, (a + b) ^ 0xE6C1A68Cu, (a * 3u) ^ 0x1ED0A7DBu};
    // Byte i is byte i % 4 of word i / 4, lowest byte first, which is the order PackWord reads key
    // bytes back in.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)));
}

// Any other character gives -1, which PublishCredentialKey takes as a malformed setting.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes past `length` count as zero, so a short last word is zero-padded; e.g. length 6, word 1:
// bytes 4 and 5 fill the low 16 bits and the high 16 bits stay zero.
uint32_t PackWord(const unsigned char* bytes, size_t length, size_t word) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        size_t at = word * 4 + i;
        if (at < length) v |= static_cast<uint32_t>(bytes[at]) << (8 * i);
    }
    return v;
}

// The earlier value is wiped and freed first, so an empty or undecipherable element leaves the
// field null rather than keeping an old credential.
void ReadCredential(xmlNode* node, char*& field, const char* name) {
    std::string text;
    if (field) memset(field, 0, strlen(field));
    FreeText(field);
    if (!LastChildText(node, XML_TEXT_NODE, &text)) return;
    std::string cipher = base64_decode(text);
    // Text that decodes to nothing leaves the field null without a log line.
    if (cipher.empty()) return;
    unsigned char key[16];
    // A malformed setting is only logged: PublishCredentialKey has already put the built-in key
    // into `key`, and deciphering goes on with it.
    if (!PublishCredentialKey(key)) LogLine("Ignoring KORV_PUBLISH_CREDENTIAL_KEY: not 32 hexadecimal digits");
    size_t length = 0;
    char* plain = DecipherCredential(reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(), key,
                                     &length);
    memset(key, 0, sizeof key);
    if (!plain) {
        LogLine("Publisher: stored credential <%s> could not be deciphered", name);
        return;
    }
    // The copy is sized from the deciphered length, and the plaintext buffer is overwritten before
    // it is freed.
    field = DupText(plain, length);
    memset(plain, 0, length);
    delete[] plain;
}

}  // namespace

// ---------------------------------------------------------------------------
// Credentials
// ---------------------------------------------------------------------------

void XxteaDecipher(uint32_t* v, size_t n, const uint32_t key[4]) {
    // Fewer than two words are left untouched. Otherwise sum starts at rounds × delta and falls by
    // delta each pass until it reaches zero, which makes exactly `rounds` passes; e.g. n = 2 gives
    // 6 + 26 = 32 passes.
    if (n < 2) return;
    const uint32_t delta = 0x9E3779B9u;
    uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n);
    uint32_t sum = rounds * delta;
    uint32_t y = v[0], z;
    do {
        uint32_t e = (sum >> 2) & 3;
        size_t p;
        // Each pass runs from the last word down to word 1, using the left neighbour z and the
        // already restored right neighbour y. Word 0 is handled after the loop with the last word
        // as its neighbour, so the block wraps around.
        for (p = n - 1; p > 0; --p) {
            z = v[p - 1];
            v[p] -= (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
            y = v[p];
        }
        z = v[n - 1];
        // p is 0 here, left by the loop, so only e picks the key word for word 0.
        v[0] -= (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
        y = v[0];
        sum -= delta;
    } while (sum != 0);
}

char* DecipherCredential(const unsigned char* bytes, size_t length, const unsigned char key_bytes[16],
                         size_t* out_length) {
    if (out_length) *out_length = 0;
    if (!bytes || length == 0) return nullptr;
    // The length is rounded up to whole words; e.g. 10 bytes give 3 words, with the last two bytes
    // zero.
    size_t n = (length + 3) / 4;
    uint32_t* words = new uint32_t[n];
    for (size_t i = 0; i < n; ++i) words[i] = PackWord(bytes, length, i);
    uint32_t key[4];
    for (size_t i = 0; i < 4; ++i) key[i] = PackWord(key_bytes, 16, i);
    XxteaDecipher(words, n, key);
    // The last word holds the plaintext length, and the text lies in the n - 1 words before it.
    // E.g. n = 3 gives limit 8, so m must be 5 to 8, because a length of 4 or less would need only
    // one text word.
    uint64_t m = words[n - 1];
    uint64_t limit = 4 * static_cast<uint64_t>(n - 1);
    char* result = nullptr;
    // The length word must name a length that fills the last word of text
    // (unsigned arithmetic: with n = 1 the lower bound wraps and nothing fits).
    if (limit - 3 <= m && m <= limit) {
        result = new char[m + 1];
        memcpy(result, words, m);
        result[m] = 0;
        if (out_length) *out_length = static_cast<size_t>(m);
    }
    // The deciphered words and the key words are overwritten before release, whether or not the
    // length fitted.
    memset(words, 0, n * sizeof(uint32_t));
    delete[] words;
    memset(key, 0, sizeof key);
    return result;
}

// The built-in key is written first, so `key` holds it whenever the setting is absent, empty or
// malformed.
bool PublishCredentialKey(unsigned char key[16]) {
    bool ok = true;
    BuiltInKey(key);
    const char* setting = getenv("KORV_PUBLISH_CREDENTIAL_KEY");
    if (setting && *setting) {
        unsigned char parsed[16];
        // Exactly 32 characters are required; the loop stops at the first non-hexadecimal digit,
        // and `parsed` is copied only when all 16 bytes were read.
        bool valid = strlen(setting) == 32;
        for (size_t i = 0; valid && i < 16; ++i) {
            int hi = HexDigit(setting[2 * i]), lo = HexDigit(setting[2 * i + 1]);
            if (hi < 0 || lo < 0) valid = false;
            else parsed[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        if (valid) memcpy(key, parsed, 16);
        else ok = false;
        memset(parsed, 0, sizeof parsed);
    }
    // The key ends at its first zero byte.
    bool ended = false;
    // E.g. a key whose byte 5 is zero ends with bytes 6 to 15 zero, whatever they held.
    for (size_t i = 0; i < 16; ++i) {
        if (ended) key[i] = 0;
        else if (key[i] == 0) ended = true;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Descriptor and job
// ---------------------------------------------------------------------------

PublishTarget PublishTargetFromText(const char* text) {
    // A null text gives the publication server, as unknown text does, so this never returns
    // PUBLISH_TO_NONE; only a missing attribute in ReadPostXml leaves that.
    if (!text) return PUBLISH_TO_WEB;
    if (strcasecmp(text, "vimeo") == 0) return PUBLISH_TO_VIMEO;
    if (strcasecmp(text, "youtube") == 0) return PUBLISH_TO_YOUTUBE;
    if (strcasecmp(text, "facebook") == 0) return PUBLISH_TO_FACEBOOK;
    if (strcasecmp(text, "lumethqmk") == 0) return PUBLISH_TO_QMK;
    return PUBLISH_TO_WEB;  // "lumethweb" and anything unknown
}

// cache_folder is freed here on its own, because FreeTexts, which ~PublishJob also calls, leaves
// it alone.
BGTPublishJobDescr::~BGTPublishJobDescr() {
    FreeTexts();
    FreeText(cache_folder);
}

void BGTPublishJobDescr::FreeTexts() {
    // Only the two credentials are overwritten before release; the other texts are just freed.
    if (myal) memset(myal, 0, strlen(myal));
    if (myap) memset(myap, 0, strlen(myap));
    FreeText(myal);
    FreeText(myap);
    FreeText(title);
    FreeText(description);
    FreeText(category);
    FreeText(tags);
}

// The status object created here is released in the destructor through its deleting destructor.
PublishJob::PublishJob(const char* job_file_path, bool new_publication) : BGTJob(job_file_path) {
    status_ = new PublishJobStatus;
    descr_.new_publication = new_publication ? 1 : 0;
}

PublishJob::~PublishJob() {
    // status_ is nulled after release, so running this path again does nothing.
    if (status_) status_->DeletingDestructor(1);
    status_ = nullptr;
    // The credentials are wiped as the job ends; descr_'s own destructor then finds these fields
    // already null.
    descr_.FreeTexts();
}

void* PublishJob::DeletingDestructor(unsigned int flags) { return BgtDeleteSelf(this, flags); }

void* PublishJobStatus::DeletingDestructor(unsigned int flags) { return BgtDeleteSelf(this, flags); }

bool PublishJob::ReadStatusExtras(xmlNode*) { return true; }
bool PublishJob::WriteStatusExtras(xmlTextWriterPtr) { return true; }

// The construct uuid is read before the action is checked, so even a rejected element leaves it
// set. Failures up to the post.xml check are only logged, while a post.xml that cannot be read
// also sets an error on the status.
bool PublishJob::LoadJobElement(xmlNode* element) {
    if (!BgtXmlNameIs(element, "job")) return false;
    std::string action, text;
    BgtXmlAttr(element, "action", &action);
    if (BgtXmlAttr(element, "construct_uuid", &text))
        BgtCopyTextCut(descr_.construct_uuid, sizeof descr_.construct_uuid, text.c_str());
    if (strcasecmp(action.c_str(), "publish") != 0) return false;

    if (BgtXmlAttr(element, "pub_cache_path", &text)) {
        // One trailing separator is dropped so the joined path has no doubled separator; e.g.
        // "C:\cache\" gives the folder "C:\cache" and "C:\cache/post.xml".
        if (!text.empty() && IsSeparator(text.back())) text.pop_back();
        FreeText(descr_.cache_folder);
        descr_.cache_folder = DupText(text.c_str());
        // A path that does not fit stays empty, and so names no file.
        std::string post = text + "/post.xml";
        BgtCopyText(descr_.post_xml_path, sizeof descr_.post_xml_path, post.c_str());
    }
    // This also rejects a job element without pub_cache_path, which leaves post_xml_path empty.
    if (!descr_.post_xml_path[0] || !file_exists(descr_.post_xml_path)) {
        LogLine("Error: Job file is referring to non-existent xml file. Missing Publisher Cache directory? "
                "Directory: %s",
                LogText(descr_.cache_folder).c_str());
        LogLine("Publisher Job not loaded.");
        return false;
    }
    // A post.xml that parses but lacks "publishto" is reported as a parse error too.
    if (!ReadPostXml(descr_.post_xml_path) || target_ == PUBLISH_TO_NONE) {
        static const char kParseError[] =
            "XML parse error in Publish file. The file is corrupt or contains unsupported characters.";
        LogLine("%s File: %s", kParseError, LogText(descr_.post_xml_path).c_str());
        status_->SetError(BGT_ERR_PUBLISH_XML, kParseError);
        return false;
    }

    LogLine("Publisher Job:");
    // The offline marker is logged only for the two server targets.
    const char* offline = offline_ ? "(offline)" : "";
    switch (target_) {
        case PUBLISH_TO_WEB: LogLine("    type: KORVANE Vellora %s", offline); break;
        case PUBLISH_TO_QMK: LogLine("    type: LUMETH Quillmark %s", offline); break;
        case PUBLISH_TO_VIMEO: LogLine("    type: Vimeo"); break;
        case PUBLISH_TO_YOUTUBE: LogLine("    type: Youtube"); break;
        case PUBLISH_TO_FACEBOOK: LogLine("    type: Facebook"); break;
        default: break;
    }
    // Texts of the job file and post.xml are logged with their control
    // bytes blanked, so that none of them can start a log line of its own.
    if (descr_.title) LogLine("    title: %s", LogText(descr_.title).c_str());
    if (descr_.category) LogLine("    category: %s", LogText(descr_.category).c_str());
    LogLine("    project: %s", LogText(Settings().project).c_str());
    LogLine("    cache directory: %s", LogText(descr_.cache_folder).c_str());
    return true;
}

// The target is reset first, so a failed read leaves PUBLISH_TO_NONE. Each top-level <publish>
// element is read in turn, and a later one overrides the target and offline flag of an earlier
// one. A text field is replaced only when its element holds a CDATA section.
bool PublishJob::ReadPostXml(const char* path) {
    target_ = PUBLISH_TO_NONE;
    xmlDocPtr doc = nullptr;
    if (!path || BgtReadXmlFile(path, &doc) != BgtXmlRead::Ok) return false;
    for (xmlNode* top = doc->children; top; top = top->next) {
        if (!BgtXmlNameIs(top, "publish")) continue;
        std::string value;
        if (ExactAttr(top, "publishto", &value)) target_ = PublishTargetFromText(value.c_str());
        // An absent attribute, or any value other than "true" in any case, means online, and this
        // is set again for every <publish> element.
        offline_ = ExactAttr(top, "offline", &value) && strcasecmp(value.c_str(), "true") == 0 ? 1 : 0;
        for (xmlNode* child = top->children; child; child = child->next) {
            if (child->type != XML_ELEMENT_NODE) continue;
            char** text_field = nullptr;
            if (BgtXmlNameIs(child, "title")) text_field = &descr_.title;
            else if (BgtXmlNameIs(child, "description")) text_field = &descr_.description;
            else if (BgtXmlNameIs(child, "category")) text_field = &descr_.category;
            else if (BgtXmlNameIs(child, "tags")) text_field = &descr_.tags;
            if (text_field) {
                std::string text;
                if (LastChildText(child, XML_CDATA_SECTION_NODE, &text)) {
                    FreeText(*text_field);
                    *text_field = DupText(text.c_str());
                }
            } else if (BgtXmlNameIs(child, "myal")) {
                ReadCredential(child, descr_.myal, "myal");
            } else if (BgtXmlNameIs(child, "myap")) {
                ReadCredential(child, descr_.myap, "myap");
            }
        }
    }
    // The loop has no early exit, so the document is freed on every path after a successful read.
    xmlFreeDoc(doc);
    return target_ != PUBLISH_TO_NONE;
}

// The job factory that BGTInstallPublishJobs registers; the caller owns the new job.
BGTJob* CreatePublishJob(const char* job_file_path, bool new_publication) {
    return new PublishJob(job_file_path, new_publication);
}
