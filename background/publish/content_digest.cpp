// Digests of a file's content, from the bytes the upload sends or from a
// read of the file.
#include "content_digest.h"

#include <cstdio>
#include <cstring>
#include <memory>

// Splits a byte stream into pieces of kDigestPiece bytes and keeps an XXH64 digest, seed 0, of
// each piece.
PieceDigester::PieceDigester() : state_(kr_XXH64_createState()) {}

PieceDigester::~PieceDigester() { kr_XXH64_freeState(state_); }

// Resets the digester for a new stream. The offset is stored but no digest here depends on it.
void PieceDigester::Start(int64_t offset) {
    offset_ = offset;
    bytes_ = 0;
    done_.clear();
    kr_XXH64_reset(state_, 0);
}

void PieceDigester::Add(const void* data, size_t count) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (count > 0) {
        // Bytes left in the current piece.
        const int64_t room = kDigestPiece - bytes_ % kDigestPiece;
        // For example, with bytes_ 10 short of a piece boundary and count 25, the first pass takes
        // 10 and closes the piece, and the next pass starts a new piece with 15.
        const size_t take = static_cast<int64_t>(count) < room ? count : static_cast<size_t>(room);
        kr_XXH64_update(state_, p, take);
        bytes_ += static_cast<int64_t>(take);
        p += take;
        count -= take;
        // A piece is closed as soon as it is full, so `done_` holds only whole pieces.
        if (bytes_ % kDigestPiece == 0) {
            done_.push_back(kr_XXH64_digest(state_));
            kr_XXH64_reset(state_, 0);
        }
    }
}

// Returns the closed pieces plus the digest of a partial last piece. A stream of no bytes gives an
// empty vector.
std::vector<uint64_t> PieceDigester::Pieces() const {
    std::vector<uint64_t> out = done_;
    if (bytes_ % kDigestPiece != 0) out.push_back(kr_XXH64_digest(state_));
    return out;
}

// Adapts Add to a plain callback whose user pointer is the digester.
void PieceDigester::Seen(void* user, const char* bytes, size_t count) {
    static_cast<PieceDigester*>(user)->Add(bytes, count);
}

// Digests the sequence of piece digests. Each one is fed as 8 little-endian bytes, so the result
// does not depend on the host's byte order.
uint64_t ContentDigest(const std::vector<uint64_t>& pieces) {
    kr_XXH64_state_t* state = kr_XXH64_createState();
    for (uint64_t v : pieces) {
        unsigned char le[8];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<unsigned char>(v >> (8 * i));
        kr_XXH64_update(state, le, sizeof le);
    }
    const uint64_t digest = kr_XXH64_digest(state);
    kr_XXH64_freeState(state);
    return digest;
}

// Digests the first `size` bytes of the file and fails unless the file holds exactly `size` bytes
// and reads without error. A stop flag that becomes nonzero also fails it. `pieces` is cleared
// first and filled only on success.
bool DigestFilePieces(const char* path, int64_t size, std::vector<uint64_t>* pieces,
                      volatile const unsigned char* stop) {
    pieces->clear();
    FILE* file = kr_utf8_fopen(path, "rb");
    if (!file) return false;
    // Read in whole pieces straight into the buffer: no copy through the
    // stream's own.
    std::setvbuf(file, nullptr, _IONBF, 0);
    // The buffer is one piece, or the whole file when it is smaller. A size of 0 or less still
    // gets one piece.
    const size_t buffer_size = static_cast<size_t>(size > 0 && size < kDigestPiece ? size : kDigestPiece);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);
    PieceDigester digester;
    digester.Start(0);
    bool ok = true;
    while (digester.Bytes() < size) {
        // Any nonzero value stops the read.
        if (stop && __atomic_load_n(const_cast<const unsigned char*>(stop), __ATOMIC_ACQUIRE) != 0) {
            ok = false;
            break;
        }
        const int64_t left = size - digester.Bytes();
        const size_t want = static_cast<size_t>(left) < buffer_size ? static_cast<size_t>(left) : buffer_size;
        const size_t got = std::fread(buffer.get(), 1, want, file);
        digester.Add(buffer.get(), got);
        // Add has already taken the bytes read, but a short read fails the whole digest.
        if (got != want) {
            ok = false;  // shorter than it was, or unreadable
            break;
        }
    }
    // A file that grew is not the one that was digested either.
    unsigned char more = 0;
    // Reading one more byte reveals a file that is longer than `size`. With a size of 0, any
    // content fails.
    if (ok && std::fread(&more, 1, 1, file) != 0) ok = false;
    if (std::ferror(file)) ok = false;
    std::fclose(file);
    if (ok) *pieces = digester.Pieces();
    return ok;
}

bool DigestFile(const char* path, int64_t size, uint64_t* digest, volatile const unsigned char* stop) {
    std::vector<uint64_t> pieces;
    if (!DigestFilePieces(path, size, &pieces, stop)) return false;
    *digest = ContentDigest(pieces);
    return true;
}

// Formats the digest as exactly 16 lowercase hex digits, zero-padded.
std::string DigestText(uint64_t digest) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(digest));
    return text;
}

// Accepts exactly 16 hex digits in either case, so it reads back what DigestText writes. On
// failure `*digest` is unchanged.
bool ParseDigestText(const std::string& text, uint64_t* digest) {
    if (text.size() != 16) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = (v << 4) | static_cast<uint64_t>(d);
    }
    *digest = v;
    return true;
}
