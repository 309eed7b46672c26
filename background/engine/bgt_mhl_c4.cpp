// C4 ids of manifest files: SHA-512 of the file's bytes, written as a
// base-58 number after the prefix "c4".
#include <cstring>

#include "bgt_mhl.h"

namespace {

// One constant per round of Block, added into t1 at round i; all 80 are used, one for each round.
constexpr uint64_t kK[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// Rotates right by n bits; every call here passes n from 1 to 63, since a shift by 64 would be
// undefined in C++.
inline uint64_t Rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// Compresses one 128-byte block at p into the eight-word state h. The bytes are read as sixteen
// big-endian 64-bit words and expanded to 80, and the round results are added back into h, so
// blocks must be fed in message order.
void Block(uint64_t h[8], const unsigned char* p) {
    uint64_t w[80];
    for (int i = 0; i < 16; ++i) {
        uint64_t v = 0;
        for (int j = 0; j < 8; ++j) v = (v << 8) | p[i * 8 + j];
        w[i] = v;
    }
    for (int i = 16; i < 80; ++i) {
        uint64_t s0 = Rotr(w[i - 15], 1) ^ Rotr(w[i - 15], 8) ^ (w[i - 15] >> 7);
        uint64_t s1 = Rotr(w[i - 2], 19) ^ Rotr(w[i - 2], 61) ^ (w[i - 2] >> 6);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 80; ++i) {
        uint64_t S1 = Rotr(e, 14) ^ Rotr(e, 18) ^ Rotr(e, 41);
        uint64_t ch = (e & f) ^ (~e & g);
        uint64_t t1 = k + S1 + ch + kK[i] + w[i];
        uint64_t S0 = Rotr(a, 28) ^ Rotr(a, 34) ^ Rotr(a, 39);
        uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint64_t t2 = S0 + maj;
        k = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += k;
}

}  // namespace

// Hashes the whole 128-byte blocks straight from the input, then pads the rest in tail: a 0x80
// byte, zeros, and the bit length in the last 16 bytes. A second block is needed when the rest and
// that padding pass 128 bytes: 111 left bytes give 111+1+16 = 128, one block; 112 give 129, two
// blocks.
void BGTSha512(const void* data, size_t size, unsigned char digest[64]) {
    uint64_t h[8] = {0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
                     0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t left = size;
    while (left >= 128) {
        Block(h, p);
        p += 128;
        left -= 128;
    }
    // Zeroed, so the padding between the 0x80 byte and the length needs no writes.
    unsigned char tail[256] = {0};
    if (left) memcpy(tail, p, left);
    tail[left] = 0x80;
    size_t tail_len = left + 1 + 16 <= 128 ? 128 : 256;
    // Message length in bits as a 128-bit big-endian number.
    unsigned __int128 bits = static_cast<unsigned __int128>(size) * 8;
    for (int i = 0; i < 16; ++i) tail[tail_len - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (size_t off = 0; off < tail_len; off += 128) Block(h, tail + off);
    // The state words are written out big-endian, h[0] first.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) digest[i * 8 + j] = static_cast<unsigned char>(h[i] >> (56 - 8 * j));
}

// Each pass divides the number by 58 in place. Its remainder is the lowest digit still unwritten,
// stored from out[87] leftwards, so the text reads most significant digit first.
std::string BGTC4IdFromDigest(const unsigned char digest[64]) {
    static const char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    constexpr int kDigits = 88;
    // Repeated division of the 512-bit big-endian number by 58.
    unsigned char num[64];
    memcpy(num, digest, 64);
    char out[kDigits];
    for (int pos = kDigits - 1; pos >= 0; --pos) {
        unsigned rem = 0;
        for (int i = 0; i < 64; ++i) {
            // rem is below 58, so cur is below 58*256 and the quotient fits a byte. For example,
            // rem 57 with byte 255 gives cur 14847, quotient 255 and remainder 57.
            unsigned cur = (rem << 8) | num[i];
            num[i] = static_cast<unsigned char>(cur / 58);
            rem = cur % 58;
        }
        // The alphabet has 58 characters, so every remainder picks one; '1' is digit zero.
        out[pos] = kAlphabet[rem];
    }
    // 58^88 exceeds 2^512, so 88 digits always hold the number; leading zero
    // digits are the padding.
    return std::string("c4") + std::string(out, kDigits);
}

// The digest stays on the stack, and only the id text is returned.
std::string BGTC4Id(const void* data, size_t size) {
    unsigned char digest[64];
    BGTSha512(data, size, digest);
    return BGTC4IdFromDigest(digest);
}
