// Digests: MD5 (RFC 1321) and SHA-1 over OpenSSL's digest routines, XXH64
// over libxxhash.
//
// The MD5 and SHA-1 contexts are plain structs that callers copy by value,
// keep in records and reset many times.  So the running state lives inside
// the struct's own storage and holds no pointer: a reset simply starts over,
// and a copied, dropped or zero-filled context never leaks or frees anything.
// A context that was never initialised, or whose digest was taken, starts a
// new digest on its next input.

// The streaming MD5/SHA-1 routines are deprecated in OpenSSL 3 in favour of
// the EVP interface, whose contexts live on the heap; the in-place state is
// what lets the contexts stay plain values.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <xxhash.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "korvcore/korvcore.h"

namespace {

enum : uint32_t {
    kRunning = 0x4B44524Eu,   // input may follow
    kFinished = 0x4B444644u,  // the digest was taken
};

struct Md5State {
    uint32_t mark;
    MD5_CTX ctx;
};
struct Sha1State {
    uint32_t mark;
    SHA_CTX ctx;
};
static_assert(sizeof(Md5State) <= sizeof(kr_md5_ctx::opaque), "MD5 state does not fit");
static_assert(sizeof(Sha1State) <= sizeof(SHA1Context::opaque), "SHA-1 state does not fit");
static_assert(offsetof(kr_md5_ctx, opaque) == 0 && alignof(kr_md5_ctx) >= alignof(Md5State), "MD5 alignment");
static_assert(offsetof(SHA1Context, opaque) == 0 && alignof(SHA1Context) >= alignof(Sha1State), "SHA-1 alignment");

Md5State* md5_state(kr_md5_ctx* ctx) { return std::launder(reinterpret_cast<Md5State*>(ctx->opaque)); }
Sha1State* sha1_state(SHA1Context* ctx) { return std::launder(reinterpret_cast<Sha1State*>(ctx->opaque)); }

void md5_start(kr_md5_ctx* ctx) {
    Md5State* s = md5_state(ctx);
    MD5_Init(&s->ctx);
    s->mark = kRunning;
}

void sha1_start(SHA1Context* ctx) {
    Sha1State* s = sha1_state(ctx);
    SHA1_Init(&s->ctx);
    s->mark = kRunning;
}

}  // namespace

void kr_md5_init(kr_md5_ctx* ctx) {
    if (!ctx) return;
    memset(ctx, 0, sizeof *ctx);
    md5_start(ctx);
}

void kr_md5_append(kr_md5_ctx* ctx, const void* data, size_t size) {
    if (!ctx) return;
    Md5State* s = md5_state(ctx);
    if (s->mark != kRunning) md5_start(ctx);
    if (data && size) MD5_Update(&s->ctx, data, size);
}

void kr_md5_finish(kr_md5_ctx* ctx, unsigned char out[16]) {
    if (!ctx) return;
    Md5State* s = md5_state(ctx);
    if (s->mark != kFinished) {
        if (s->mark != kRunning) md5_start(ctx);
        unsigned char digest[MD5_DIGEST_LENGTH];
        MD5_Final(digest, &s->ctx);
        memcpy(ctx->digest, digest, sizeof digest);
        s->mark = kFinished;
    }
    if (out) memcpy(out, ctx->digest, 16);
}

void kr_SHA1Reset(SHA1Context* ctx) {
    if (!ctx) return;
    memset(ctx, 0, sizeof *ctx);
    sha1_start(ctx);
}

void kr_SHA1Input(SHA1Context* ctx, const void* data, size_t size) {
    if (!ctx) return;
    Sha1State* s = sha1_state(ctx);
    if (s->mark != kRunning) sha1_start(ctx);
    if (data && size) SHA1_Update(&s->ctx, data, size);
}

bool kr_SHA1Result(SHA1Context* ctx) {
    if (!ctx) return false;
    Sha1State* s = sha1_state(ctx);
    if (s->mark == kFinished) return true;
    if (s->mark != kRunning) sha1_start(ctx);
    unsigned char digest[SHA_DIGEST_LENGTH];
    if (!SHA1_Final(digest, &s->ctx)) return false;
    for (int i = 0; i < 5; ++i) {
        const unsigned char* b = digest + 4 * i;
        ctx->Message_Digest[i] = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    }
    s->mark = kFinished;
    return true;
}

// kr_XXH64_state_t is libxxhash's own state under another name.
namespace {
XXH64_state_t* xxh(kr_XXH64_state_t* state) { return reinterpret_cast<XXH64_state_t*>(state); }
const XXH64_state_t* xxh(const kr_XXH64_state_t* state) { return reinterpret_cast<const XXH64_state_t*>(state); }
}  // namespace

kr_XXH64_state_t* kr_XXH64_createState() {
    XXH64_state_t* state = XXH64_createState();
    if (state) XXH64_reset(state, 0);
    return reinterpret_cast<kr_XXH64_state_t*>(state);
}

void kr_XXH64_reset(kr_XXH64_state_t* state, uint64_t seed) {
    if (state) XXH64_reset(xxh(state), seed);
}

void kr_XXH64_update(kr_XXH64_state_t* state, const void* data, size_t size) {
    if (state && data && size) XXH64_update(xxh(state), data, size);
}

uint64_t kr_XXH64_digest(const kr_XXH64_state_t* state) { return state ? XXH64_digest(xxh(state)) : 0; }

void kr_XXH64_copyState(kr_XXH64_state_t* dst, const kr_XXH64_state_t* src) {
    if (dst && src) XXH64_copyState(xxh(dst), xxh(src));
}

int kr_XXH64_compareState(const kr_XXH64_state_t* a, const kr_XXH64_state_t* b) {
    if (!a || !b) return a == b ? 0 : 1;
    return XXH64_digest(xxh(a)) == XXH64_digest(xxh(b)) ? 0 : 1;
}

void kr_XXH64_freeState(kr_XXH64_state_t* state) {
    if (state) XXH64_freeState(xxh(state));
}
