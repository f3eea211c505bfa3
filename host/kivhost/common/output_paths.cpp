#include "common/output_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/errors.h"

namespace kivhost {

void check_record_path(const std::string &path, const std::string &what) {
    AtomicFile(path, what).check();
    struct stat st {};
    // stat follows symlinks, so a link to a regular file passes, as does a path that does not
    // exist yet.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw InputError("cannot write " + what + " '" + path + "': not a regular file");
}

namespace {

// Where a repeat's number goes in `path`: before the extension of its file name, if any.
size_t number_at(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) return path.size();
    return dot;
}

}  // namespace

std::string repeat_path(const std::string &path, int repeat, int repeats) {
    if (path.empty() || repeats <= 1) return path;
    size_t at = number_at(path);
    std::string number = std::to_string(repeat);
    size_t width = std::to_string(repeats).size();
    if (number.size() < width) number.insert(0, width - number.size(), '0');
    return path.substr(0, at) + "-" + number + path.substr(at);
}

namespace {

// The repeat whose file `name` (a bare file name) is, of `family` in its own folder; 0: none.
int repeat_named(const NamedFile &family, const std::string &name) {
    std::string own = std::filesystem::path(family.path).filename();
    size_t at = number_at(own), width = std::to_string(family.repeats).size();
    if (name.size() != own.size() + 1 + width || name.compare(0, at, own, 0, at) != 0 || name[at] != '-' ||
        name.compare(at + 1 + width, std::string::npos, own, at, std::string::npos) != 0)
        return 0;
    int n = 0;
    for (size_t i = at + 1; i < at + 1 + width; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + (name[i] - '0');
    }
    return n >= 1 && n <= family.repeats ? n : 0;
}

// The name under which `output` would write over `other`, or "" when it never does.
std::string clash(const NamedFile &output, const NamedFile &other) {
    if (output.repeats <= 1 && other.repeats <= 1) return same_file(output.path, other.path) ? output.path : "";
    if (output.repeats > 1 && other.repeats > 1)  // numbered alike, only one folder and stem meet
        return same_file(output.path, other.path) ? repeat_path(output.path, 1, output.repeats) : "";
    const NamedFile &family = output.repeats > 1 ? output : other;
    const std::string &single = output.repeats > 1 ? other.path : output.path;
    std::filesystem::path folder = std::filesystem::path(family.path).parent_path();
    if (folder.empty()) folder = ".";
    // A repeat's name that exists may be a link or a second name of the file.
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        std::string name = entry.path().filename();
        if (int n = repeat_named(family, name); n && same_file((folder / name).string(), single))
            return repeat_path(family.path, n, family.repeats);
    }
    // One that does not: the file is where the single one leads.
    std::filesystem::path leads = resolved_path(single);
    int n = repeat_named(family, leads.filename());
    if (n && resolved_path(folder.string()) == leads.parent_path()) return repeat_path(family.path, n, family.repeats);
    return "";
}

}  // namespace

void check_records_overwrite_nothing(const std::vector<NamedFile> &records,
                                     const std::vector<NamedFile> &others) {
    for (size_t i = 0; i < records.size(); ++i) {
        const NamedFile &record = records[i];
        auto refuse = [&](const NamedFile &other, const std::string &written) {
            std::string as = record.repeats > 1 || other.repeats > 1 ? " (as '" + written + "' with --repeat)" : "";
            return InputError((record.where.empty() ? "" : record.where + ": ") + record.name + " and " +
                              other.name + " name the same file" + as);
        };
        for (const NamedFile &other : others)
            if (std::string written = clash(record, other); !written.empty()) throw refuse(other, written);
        for (size_t j = 0; j < i; ++j)
            if (std::string written = clash(record, records[j]); !written.empty()) throw refuse(records[j], written);
    }
}

std::vector<NamedFile> database_files(const std::string &path, const std::string &name) {
    if (path.empty()) return {};
    return {{path, name, ""}, {path + "-wal", name, ""}, {path + "-shm", name, ""}};
}

}  // namespace kivhost
