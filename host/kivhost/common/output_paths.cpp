/*
 * Vets output paths before a run does any work. One check asks whether a single path can take a
 * file; the other compares paths in pairs, so that no output lands on an input or on an earlier
 * output. A database path is first expanded into its companion files, which can then join that
 * comparison.
 */
#include "common/output_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

void check_records_overwrite_nothing(const std::vector<NamedFile> &records,
                                     const std::vector<NamedFile> &others) {
    for (size_t i = 0; i < records.size(); ++i) {
        const NamedFile &record = records[i];
        auto refuse = [&](const NamedFile &other) {
            return InputError((record.where.empty() ? "" : record.where + ": ") + record.name + " and " +
                              other.name + " name the same file");
        };
        for (const NamedFile &other : others)
            if (same_file(record.path, other.path)) throw refuse(other);
        for (size_t j = 0; j < i; ++j)
            if (same_file(record.path, records[j].path)) throw refuse(records[j]);
    }
}

std::vector<NamedFile> database_files(const std::string &path, const std::string &name) {
    if (path.empty()) return {};
    return {{path, name, ""}, {path + "-wal", name, ""}, {path + "-shm", name, ""}};
}

}  // namespace kivhost
