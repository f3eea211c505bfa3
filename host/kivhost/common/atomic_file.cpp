// Report files written whole or not at all.
#include "common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "common/errors.h"

namespace kivhost {

namespace {

// Temporary names a signal handler may have to remove: a name is written before its flag is
// set. Atomics, as the handler may run on any thread.
constexpr int kSlots = 8;
char pending_names[kSlots][PATH_MAX];
std::atomic<int> pending[kSlots];
// Counts up and is not lowered: a writer keeps its slot for all its later files, so the eight
// slots go to the first eight writers that create one.
int slots_used = 0;  // claimed by the main thread only
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the flags");

std::string directory_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Puts the result into errno, 0 on success, so callers can treat it like a system call. They must
// save errno before their next call, close above all.
bool write_all(int fd, const std::string &text) {
    int err = write_fully(fd, text.data(), text.size());
    errno = err;
    return err == 0;
}

// The temporary files ".NAME.XXXXXX" of this target that a run killed before its rename left
// behind, removed once the target has been written whole again.
void remove_leftover_temps(const std::string &dir, const std::string &prefix) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        // The name must be the prefix plus exactly the six characters mkostemp fills in: for
        // ".r.json." (8 characters) that is 14. A longer name with the same start is left alone.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        bool template_like = std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                                         [](unsigned char c) { return std::isalnum(c) != 0; });
        // lstat looks at the entry itself, so a symbolic link with a matching name is not taken
        // for a regular file.
        struct stat st {};
        std::string path = dir + "/" + name;
        if (template_like && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
    ::closedir(d);
}

// umask can be read only by setting it, hence the 0 and the immediate restore. A mask of 022 gives
// 0644.
mode_t file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

}  // namespace

// mkostemp fills in the X's in `name` itself, so the caller gets the real name back. Without a
// free slot, or with a name too long for one, the file is still created but not registered.
int PendingTemp::create(std::string &name) {
    if (slot_ < 0 && slots_used < kSlots) slot_ = slots_used++;
    int fd = ::mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0 && slot_ >= 0 && name.size() < PATH_MAX) {
        std::memcpy(pending_names[slot_], name.c_str(), name.size() + 1);
        // The release store pairs with the acquire load in remove_pending_temp_files: a handler
        // that sees the flag also sees the whole name.
        pending[slot_].store(1, std::memory_order_release);
    }
    return fd;
}

void PendingTemp::done() {
    if (slot_ >= 0) pending[slot_].store(0, std::memory_order_release);
}

AtomicFile::AtomicFile(std::string path, std::string what) : path_(std::move(path)), what_(std::move(what)) {}

// Mirrors the choices write() makes, so a hopeless path is refused before time is spent on a run.
// A missing file is fine as long as its folder can take one.
void AtomicFile::check() const {
    if (path_.empty()) return;
    auto refuse = [&](int err) {
        return InputError("cannot write " + what_ + " '" + path_ + "': " + std::strerror(err));
    };
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw refuse(EISDIR);
        if (!S_ISREG(st.st_mode)) return;  // written in place
    } else if (errno != ENOENT) {
        throw refuse(errno);
    }
    std::string dir = directory_of(path_);
    if (::stat(dir.c_str(), &st) != 0) throw refuse(errno);
    if (!S_ISDIR(st.st_mode)) throw refuse(ENOTDIR);
    // The folder's permission is what counts, since write() creates a new file there and renames
    // it; the old file is not opened for writing.
    if (::access(dir.c_str(), W_OK) != 0) throw refuse(errno);
}

void AtomicFile::write(const std::string &text) {
    if (path_.empty()) return;
    auto fail = [&](const char *doing, int err) {
        return OutputError("cannot " + std::string(doing) + " " + what_ + " '" + path_ + "': " +
                           std::strerror(err));
    };
    struct stat st {};
    bool exists = ::stat(path_.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A FIFO without a reader fails at once instead of blocking the run.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) throw fail("write", errno);
        // Non-blocking was wanted for the open alone. Left on, a full pipe would fail with EAGAIN,
        // which write_fully reports as an error instead of waiting.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        bool ok = write_all(fd, text);
        int err = errno;
        // The first error is the one reported: a failing close counts only when the writing went
        // well.
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) throw fail("write", err);
        return;
    }

    // Beside the target, so the rename stays within one file system and replaces the target in one
    // step. "out/r.json" gives "out/.r.json.XXXXXX".
    std::string temp = directory_of(path_) + "/." + base_of(path_) + ".XXXXXX";
    int fd = temp_.create(temp);
    if (fd < 0) throw fail("write", errno);
    auto give_up = [&](const char *doing, int err) {
        ::unlink(temp.c_str());
        // Released after the unlink; the other way round, a signal in between would leave the file
        // behind.
        temp_.done();
        return fail(doing, err);
    };
    // mkostemp creates the file for its owner alone, so the mode is set by hand: that of the file
    // being replaced, or the usual one for a new file.
    mode_t mode = exists ? (st.st_mode & 07777) : file_mode();
    if (::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        throw give_up("write", err);
    }
    // Synced before the rename, so that a crash soon after cannot leave the target's name on
    // contents that did not reach the disk.
    if (!write_all(fd, text) || ::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        throw give_up("write", err);
    }
    if (::close(fd) != 0) throw give_up("close", errno);
    if (::rename(temp.c_str(), path_.c_str()) != 0) throw give_up("rename", errno);
    temp_.done();
    // Once per object, and after the rename, when this write's own temporary name is gone and
    // cannot match.
    if (!swept_) {
        swept_ = true;
        remove_leftover_temps(directory_of(path_), "." + base_of(path_) + ".");
    }
}

// A write may take only part of the data, so the pointer and the size move on by what was
// accepted.
int write_fully(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

namespace {

// Where a path leads: the part of it that exists made canonical, links followed, and the rest
// as written less its "." and ".." (so "a.csv" and "./a.csv" lead to one place).
std::filesystem::path resolved(const std::string &path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return std::filesystem::path(path).lexically_normal();
    std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, error);
    return error ? absolute.lexically_normal() : canonical;
}

}  // namespace

// Two existing files are compared by device and inode, which also sees through hard links; if
// either is missing, the resolved paths are compared. An empty path means no file, so two empty
// ones are not the same.
bool same_file(const std::string &a, const std::string &b) {
    if (a.empty() || b.empty()) return false;
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return resolved(a) == resolved(b);
}

// Keeps to lock-free loads and unlink, which a signal handler may use. A name already renamed or
// removed just makes unlink fail, which does no harm.
void remove_pending_temp_files() {
    for (int i = 0; i < kSlots; ++i)
        if (pending[i].load(std::memory_order_acquire)) ::unlink(pending_names[i]);
}

}  // namespace kivhost
