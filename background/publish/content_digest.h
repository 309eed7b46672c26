// The digest of a file's content that sync.xml keeps: XXH64 (seed 0) of
// every piece of 1 MiB of the file in order (the last one may be shorter),
// then XXH64 of those values, each as 8 little-endian bytes.  A block of the
// upload holds whole pieces (it is 1 or 4 MiB long and starts at a multiple
// of its size), so the digests of the pieces are taken from the bytes as the
// upload reads them for sending: the digest of what was sent costs no read
// of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korvcore/korvcore.h"

constexpr int64_t kDigestPiece = 1048576;

// Digests the pieces of a stretch of a file from the bytes handed to Add.
class PieceDigester {
public:
    PieceDigester();
    ~PieceDigester();
    PieceDigester(const PieceDigester&) = delete;
    PieceDigester& operator=(const PieceDigester&) = delete;

    // Begins again, for bytes from `offset` of the file on (a multiple of
    // kDigestPiece).
    void Start(int64_t offset);
    void Add(const void* bytes, size_t count);
    // The stretch's bytes so far, and the offset it started at.
    int64_t Bytes() const { return bytes_; }
    int64_t Offset() const { return offset_; }
    // The digests of the stretch's pieces (the last one as far as it went).
    std::vector<uint64_t> Pieces() const;

    // Hands bytes read for sending to the digester `user`.
    static void Seen(void* user, const char* bytes, size_t count);

private:
    kr_XXH64_state_t* state_;
    std::vector<uint64_t> done_;  // digests of the pieces completed
    int64_t offset_ = 0;
    int64_t bytes_ = 0;
};

// The number of pieces of a file of `size` bytes.
inline size_t DigestPieceCount(int64_t size) {
    return size <= 0 ? 0 : static_cast<size_t>((size + kDigestPiece - 1) / kDigestPiece);
}

// The file's digest from the digests of its pieces.
uint64_t ContentDigest(const std::vector<uint64_t>& pieces);

// Reads the file and gives the digests of its pieces; false when it cannot
// be read or does not hold exactly `size` bytes, or when the byte `stop`
// (when given; a job's abort flag, set by another thread) is set before the
// end.
bool DigestFilePieces(const char* path, int64_t size, std::vector<uint64_t>* pieces,
                      volatile const unsigned char* stop = nullptr);
// The same, giving the file's digest.
bool DigestFile(const char* path, int64_t size, uint64_t* digest, volatile const unsigned char* stop = nullptr);

// A digest as sync.xml writes it (16 lower-case hexadecimal digits), and
// read back: false unless the text is exactly 16 hexadecimal digits.
std::string DigestText(uint64_t digest);
bool ParseDigestText(const std::string& text, uint64_t* digest);
