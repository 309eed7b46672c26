// The publish job: one publication carried from the host to its destination
// (the publication server, the timeline server, or a Vimeo, YouTube or
// Facebook account).  Its job file points at a publication cache folder that
// holds the rendered media and "post.xml", which says where to publish, with
// which texts and with which (enciphered) account credentials.
//
// Setting, read from the environment when post.xml is read:
//   KORV_PUBLISH_CREDENTIAL_KEY  the 16-byte key of the stored credentials as
//                                32 hexadecimal digits (bytes in order); the
//                                host that writes post.xml enciphers with the
//                                same key.  Default: the key built into the
//                                process.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "bgt_job.h"

enum PublishTarget : int32_t {
    PUBLISH_TO_NONE = -1,  // post.xml not read, or without "publishto"
    PUBLISH_TO_WEB = 0,
    PUBLISH_TO_VIMEO = 1,
    PUBLISH_TO_YOUTUBE = 2,
    PUBLISH_TO_FACEBOOK = 4,
    PUBLISH_TO_QMK = 5,
};

// The destination a "publishto" value names (without regard to case); any
// unknown text is the publication server.
PublishTarget PublishTargetFromText(const char* text);

// What a publish job carries besides the job base class.  Heap texts are
// null until read.
class BGTPublishJobDescr {
public:
    BGTPublishJobDescr() = default;
    virtual ~BGTPublishJobDescr();
    BGTPublishJobDescr(const BGTPublishJobDescr&) = delete;
    BGTPublishJobDescr& operator=(const BGTPublishJobDescr&) = delete;

    // Frees the heap texts read from post.xml (title to credentials).
    void FreeTexts();

    char construct_uuid[BGT_JOB_UUID_LEN] = {0};
    char* cache_folder = nullptr;
    char post_xml_path[BGT_JOB_PATH_LEN] = {0};
    uint8_t new_publication = 0;  // added with the extra text "new"
    char* myal = nullptr;         // first deciphered credential
    char* myap = nullptr;         // second deciphered credential
    char* title = nullptr;
    char* description = nullptr;
    char* category = nullptr;
    char* tags = nullptr;
    uint8_t restart = 0;          // set when the job's worker is restarted
};

class PublishJobStatus final : public BGTJobStatus {
public:
    PublishJobStatus() = default;
    ~PublishJobStatus() = default;
    void* DeletingDestructor(unsigned int flags) override;
};

class PublishJob final : public BGTJob {
public:
    PublishJob(const char* job_file_path, bool new_publication);

    // A publish job keeps nothing of its own in its status file.
    bool ReadStatusExtras(xmlNode* root) override;
    bool WriteStatusExtras(xmlTextWriterPtr writer) override;
    bool LoadJobElement(xmlNode* job_element) override;
    ~PublishJob();
    void* DeletingDestructor(unsigned int flags) override;
    BGTJobType GetType() override { return BGT_JOB_TYPE_PUBLISH; }

    // Reads post.xml; true when a "publishto" attribute was read.
    bool ReadPostXml(const char* path);

    BGTPublishJobDescr& Descr() { return descr_; }
    const BGTPublishJobDescr& Descr() const { return descr_; }
    int32_t Target() const { return target_; }
    bool Offline() const { return offline_ != 0; }

private:
    BGTPublishJobDescr descr_;
    int32_t target_ = PUBLISH_TO_NONE;
    uint8_t offline_ = 0;
};

// XXTEA decipherment of `n` 32-bit words in place with the four key words
// (n < 2: nothing is done).
void XxteaDecipher(uint32_t* words, size_t n, const uint32_t key[4]);

// Deciphers one stored credential: the XXTEA ciphertext (a multiple of four
// bytes, at least eight) of the credential's bytes padded with zero bytes to a
// multiple of four and followed by its length as a 32-bit little-endian word.
// Returns a new zero-terminated text (free with delete[]) and its length in
// *out_length, or null when the input is empty or its length word does not
// fit the ciphertext.
char* DecipherCredential(const unsigned char* bytes, size_t length, const unsigned char key[16],
                         size_t* out_length);

// The credential key in use: the setting KORV_PUBLISH_CREDENTIAL_KEY when it
// holds 32 hexadecimal digits, else the built-in key; every byte after the
// key's first zero byte is cleared.  False (built-in key given) when the
// setting is present but malformed.
bool PublishCredentialKey(unsigned char key[16]);

// Builds a publish job for the job machinery (the publish job factory).
BGTJob* CreatePublishJob(const char* job_file_path, bool new_publication);
