// Writing a report file so that a reader never sees half of one: the text goes to a temporary
// file beside the target, which is then renamed into place. A target that is not a regular
// file (a device, say) is written directly, and its errors are reported like any other.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace kivhost {

// A temporary file that a stop signal ending the process at once removes (see
// remove_pending_temp_files) until it is renamed into place or removed. The first few writers
// of the process get one; a writer beyond them may leave its temporary file behind.
class PendingTemp {
  public:
    // mkostemp of `name`, a template ending in XXXXXX, registered as soon as it exists. The
    // file descriptor, or -1 with errno set.
    int create(std::string &name);
    // The file was renamed into place or removed.
    void done();

  private:
    int slot_ = -1;  // which of the registered names is ours, claimed at the first create
};

class AtomicFile {
  public:
    // `what` names the file in messages, e.g. "report" or "JUnit report". An empty path
    // writes nothing.
    AtomicFile(std::string path, std::string what);

    // Before anything runs: throws InputError when the file cannot be a report at all (its
    // folder is missing, it is a folder).
    void check() const;

    // Throws OutputError naming the file and the system's reason when writing, closing or
    // renaming failed; the previous version of the file then stays as it was. The first whole
    // write removes the temporary files of this target that a killed run left. With `durable`
    // the text reaches the disk (fsync) before the rename, so that it survives a power cut;
    // without, it survives whatever ends the process (the rename alone makes it whole).
    void write(const std::string &text, bool durable = true);

    bool enabled() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    const std::string &what() const { return what_; }

  private:
    std::string path_;
    std::string what_;
    PendingTemp temp_;
    bool swept_ = false;
};

// The template (for PendingTemp::create) of a temporary file beside `path`:
// ".NAME.PID-START.XXXXXX", naming its writer so that a cleanup leaves a live writer's alone.
std::string temp_template(const std::string &path);

// Writes every byte to `fd`, through interrupted calls; 0, or the errno that stopped it.
int write_fully(int fd, const char *data, size_t size);

// True when the two paths name the same file (existing or not, through links that lead to
// nothing included).
bool same_file(const std::string &a, const std::string &b);
// Where `path` leads: absolute, each link followed (one that leads to nothing too), "." and
// ".." taken away.
std::filesystem::path resolved_path(const std::string &path);

// Async-signal-safe: removes temporary files that a write left half-done, for a signal that
// ends the process at once.
void remove_pending_temp_files();

}  // namespace kivhost
