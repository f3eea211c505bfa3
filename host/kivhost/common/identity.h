// Who, where and what of a run: kivhost's version, the host name, UTC times and the SHA-256 of
// every file a result depends on (module, device profile, plan).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kivhost {

// SHA-256 over data fed in pieces.
class Sha256 {
  public:
    Sha256();
    void update(const void *data, size_t size);
    std::string hex();  // ends the digest; lower-case, 64 characters

  private:
    void block(const uint8_t *p);
    uint32_t h_[8];
    uint8_t buffer_[64];
    size_t buffered_ = 0;
    uint64_t length_ = 0;
};

std::string sha256_hex(const std::string &data);

// SHA-1 (FIPS 180-4) of `data`: 20 bytes. Only for name-based UUIDs, which RFC 4122 defines on it.
std::string sha1_bytes(const std::string &data);

// 16 bytes as a UUID's text, lower case: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string uuid_text(const unsigned char (&b)[16]);

// A name-based UUID (RFC 4122 version 5): the same `name` in the same `name_space` (16 bytes)
// always gives the same id, in lower-case text ("886313e1-3b8a-5372-9b90-0c9aee199e5d").
std::string name_uuid(const unsigned char (&name_space)[16], const std::string &name);

struct FileFacts {
    uint64_t size = 0;
    std::string sha256;
};

// Size and SHA-256 of a regular file, read in bounded pieces; nullopt with `error` set (the
// system's reason, or "not a regular file") when it cannot be read.
std::optional<FileFacts> file_facts(const std::string &path, std::string &error);

// "v1.2-3-gabc1234" as `git describe` gave it when kivhost was built, or a text that says the
// build was made outside git.
const char *kivhost_version();

std::string host_name();

// "2026-12-23T03:52:07Z"; JUnit's form has no zone designator ("2026-12-23T03:52:07").
std::string utc_iso8601(std::chrono::system_clock::time_point at);
// "2026-12-23T05:05:53Z" back to its time; nullopt for any other text.
std::optional<std::chrono::system_clock::time_point> parse_utc_iso8601(const std::string &text);
std::string junit_timestamp(std::chrono::system_clock::time_point at);

// Now, UTC, ISO 8601; or in another strftime format ("%Y%m%dT%H%M%SZ" for a file name).
std::string utc_now(const char *format = "%Y-%m-%dT%H:%M:%SZ");

}  // namespace kivhost
