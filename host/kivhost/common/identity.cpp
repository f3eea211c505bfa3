// SHA-256 and SHA-1 (FIPS 180-4), name-based UUIDs, file facts, the host name and UTC times for the reports.
#include "common/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kivhost {

namespace {

// Computes digests and turns them, files and clock times into text for reports. Sha256 gathers
// input through update into a 64-byte buffer, and block folds each full buffer into h_; hex pads
// through that same update, so it comes last and an object serves one message. file_facts feeds a
// file through it in chunks, while name_uuid takes 16 bytes of a sha1_bytes digest and formats
// them with uuid_text. The time functions work in UTC and whole seconds.
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// `n` has to stay within 1 to 31: at 0 the left shift would be by 32, which is undefined for a
// 32-bit value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::block(const uint8_t *p) {
    uint32_t w[64];
    // Words are put together high byte first, whatever the host's byte order: bytes 61 62 63 80
    // give 0x61626380.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
    // Each word needs those 2, 7, 15 and 16 places before it, so the table is filled upwards;
    // w[16] comes from w[14], w[9], w[1] and w[0].
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
        // The sums are meant to wrap at 32 bits, which unsigned arithmetic guarantees.
        uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
        uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The shift runs from h down to a, so that each variable is copied before it is
        // overwritten.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The result is added to the earlier state, not stored over it, which chains each block to
    // those before.
    h_[0] += a; h_[1] += b; h_[2] += c; h_[3] += d;
    h_[4] += e; h_[5] += f; h_[6] += g; h_[7] += h;
}

void Sha256::update(const void *data, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    length_ += size;
    while (size > 0) {
        // With 60 bytes buffered and 10 arriving, the first pass takes 4 and runs block, and the
        // second leaves 6 waiting.
        size_t take = std::min(size, sizeof buffer_ - buffered_);
        std::memcpy(buffer_ + buffered_, p, take);
        buffered_ += take;
        p += take;
        size -= take;
        if (buffered_ == sizeof buffer_) {
            block(buffer_);
            buffered_ = 0;
        }
    }
}

std::string Sha256::hex() {
    // Taken before the padding, because update counts the padding bytes into length_ as well.
    uint64_t bits = length_ * 8;
    uint8_t pad = 0x80;
    update(&pad, 1);
    // Zeros run up to byte 56 and leave 8 for the length. A message that ends at byte 60 has its
    // 0x80 at 61, so three zeros finish that block and 56 more start another.
    uint8_t zero = 0;
    while (buffered_ != 56) update(&zero, 1);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
    // These 8 bytes fill the buffer exactly, so update runs the last block and h_ is final before
    // it is read.
    update(len, 8);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint32_t word : h_)
        for (int shift = 28; shift >= 0; shift -= 4) out += digits[(word >> shift) & 15];
    return out;
}

std::string sha256_hex(const std::string &data) {
    Sha256 s;
    s.update(data.data(), data.size());
    return s.hex();
}

// Returns the 20 raw digest bytes, not hex, and pads a copy of the whole input in memory.
std::string sha1_bytes(const std::string &data) {
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    std::string m = data;
    uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
    // A 3-byte input gets 0x80, 52 zeros and the 8 length bytes, 64 in all.
    m += static_cast<char>(0x80);
    while (m.size() % 64 != 56) m += '\0';
    for (int i = 7; i >= 0; --i) m += static_cast<char>(bits >> (8 * i));
    auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t at = 0; at < m.size(); at += 64) {
        const auto *p = reinterpret_cast<const uint8_t *>(m.data() + at);
        uint32_t w[80];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) f = (b & c) | (~b & d), k = 0x5a827999;
            else if (i < 40) f = b ^ c ^ d, k = 0x6ed9eba1;
            else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8f1bbcdc;
            else f = b ^ c ^ d, k = 0xca62c1d6;
            uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
    }
    std::string out;
    for (uint32_t word : h)
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(word >> shift);
    return out;
}

std::string name_uuid(const unsigned char (&name_space)[16], const std::string &name) {
    // The digest covers the name space followed by the name, so the same pair gives the same UUID
    // every time.
    std::string digest = sha1_bytes(std::string(reinterpret_cast<const char *>(name_space), 16) + name);
    unsigned char b[16];
    std::memcpy(b, digest.data(), 16);
    // The high four bits become the version, 5 for a SHA-1 name: 0xa7 turns into 0x57.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x50);
    // The top two bits become the variant, binary 10: 0xff turns into 0xbf.
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return uuid_text(b);
}

std::string uuid_text(const unsigned char (&b)[16]) {
    char out[40];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::optional<FileFacts> file_facts(const std::string &path, std::string &error) {
    // O_NONBLOCK: a FIFO in place of the file must not hold kivhost; it is refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st;
    // The open descriptor is checked, not the path, so the file examined is the one read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return std::nullopt;
    }
    Sha256 sha;
    FileFacts facts;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        sha.update(buf, static_cast<size_t>(n));
        // Counted from the bytes read, so size and digest describe the same content even if the
        // file grows meanwhile.
        facts.size += static_cast<uint64_t>(n);
    }
    ::close(fd);
    facts.sha256 = sha.hex();
    return facts;
}

std::string host_name() {
    // Zeroed, with its last byte withheld from the call, so a name cut short still ends in a null.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

namespace {

std::string utc_text(std::chrono::system_clock::time_point at, const char *format) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

}  // namespace

std::string utc_iso8601(std::chrono::system_clock::time_point at) {
    return utc_text(at, "%Y-%m-%dT%H:%M:%SZ");
}

std::optional<std::chrono::system_clock::time_point> parse_utc_iso8601(const std::string &text) {
    std::tm tm{};
    const char *end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The whole text has to match: anything after the Z is refused.
    if (!end || *end != '\0') return std::nullopt;
    // timegm takes the fields as UTC, where mktime would apply the local time zone.
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Carries no Z, so parse_utc_iso8601 does not read it back.
std::string junit_timestamp(std::chrono::system_clock::time_point at) {
    return utc_text(at, "%Y-%m-%dT%H:%M:%S");
}

std::string utc_now(const char *format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    // The caller's format has to yield at most 31 characters.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

}  // namespace kivhost
