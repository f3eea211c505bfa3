// The identity every report carries: who ran it (operator), where (station, line, host name),
// on what (serial, module, device profile, plan) and when, with kivhost's own version.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/identity.h"

namespace kivhost {

struct FileIdentity {
    std::string path;                // as given; empty when there is none
    std::optional<FileFacts> facts;  // unset: could not be read (see error)
    std::string error;

    static FileIdentity of(const std::string &path);
};

struct RunIdentity {
    std::string run_uuid;  // a random UUID made at the run's start: the run's key in the results database
    std::string kivhost_version;
    std::string host_name;
    std::string serial, station, line, operator_name;  // empty: not given
    FileIdentity module;
    int32_t descriptor_version = 0;
    std::string descriptor_name, descriptor_author;
    std::vector<std::string> extra_commands;
    std::string device_name;    // the profile's file, or "built-in phone"
    std::string device_sha256;  // of the profile's text
    FileIdentity plan;          // path empty for `run`
    std::optional<uint64_t> seed;  // --seed, the noise seed every simulated sensor was given
    std::chrono::system_clock::time_point started, ended;
};

// Name and value pairs for JUnit's <properties>, in a stable order; unset ones left out.
std::vector<std::pair<std::string, std::string>> identity_properties(const RunIdentity &identity);

}  // namespace kivhost
