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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <vector>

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

// When process `pid` started, in clock ticks since boot (/proc/PID/stat); "" when it is gone.
std::string start_of(long pid) {
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return "";
    char buffer[1024];
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    std::string stat(buffer, n);
    size_t at = stat.rfind(')');  // the command's name may hold anything but ends there
    if (at == std::string::npos) return "";
    std::string field;
    std::istringstream rest(stat.substr(at + 1));
    for (int i = 3; i <= 22 && rest >> field; ++i) {
    }
    return field;
}

// This process as a temporary file's name holds it: "PID-START", so that a cleanup can tell a
// writer that is gone from one that is still writing (a pid alone may be taken again).
const std::string &writer_tag() {
    static const std::string tag = std::to_string(::getpid()) + "-" + start_of(::getpid());
    return tag;
}

bool writer_gone(const std::string &tag) {
    size_t dash = tag.find('-');
    if (dash == std::string::npos || dash == 0) return false;
    char *end = nullptr;
    long pid = std::strtol(tag.c_str(), &end, 10);
    if (end != tag.c_str() + dash || pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    std::string start = start_of(pid);
    return !start.empty() && start != tag.substr(dash + 1);
}

// The temporary files of this target that a killed run left behind (".NAME.PID-START.XXXXXX"
// whose writer is gone), removed once the target has been written whole again. Another
// process writing the same target keeps its own. One in the form of older kivhosts
// (".NAME.XXXXXX") says nothing of its writer: removed once it is an hour old.
void remove_leftover_temps(const std::string &dir, const std::string &prefix) {
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    auto random_part = [](const std::string &text) {
        return text.size() == 6 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
    };
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rest = name.substr(prefix.size());
        struct stat st {};
        std::string path = dir + "/" + name;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        bool gone = false;
        if (random_part(rest)) {
            gone = st.st_mtime + 3600 < ::time(nullptr);
        } else {
            size_t dot = rest.rfind('.');
            gone = dot != std::string::npos && random_part(rest.substr(dot + 1)) && writer_gone(rest.substr(0, dot));
        }
        if (gone) ::unlink(path.c_str());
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

void AtomicFile::write(const std::string &text, bool durable) {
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
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        bool ok = write_all(fd, text);
        int err = errno;
        if (::close(fd) != 0 && ok) {
            ok = false;
            err = errno;
        }
        if (!ok) throw fail("write", err);
        return;
    }

    std::string temp = temp_template(path_);
    int fd = temp_.create(temp);
    if (fd < 0) throw fail("write", errno);
    auto give_up = [&](const char *doing, int err) {
        ::unlink(temp.c_str());
        temp_.done();
        return fail(doing, err);
    };
    mode_t mode = exists ? (st.st_mode & 07777) : file_mode();
    if (::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        throw give_up("write", err);
    }
    if (!write_all(fd, text) || (durable && ::fsync(fd) != 0)) {
        int err = errno;
        ::close(fd);
        throw give_up("write", err);
    }
    if (::close(fd) != 0) throw give_up("close", errno);
    if (::rename(temp.c_str(), path_.c_str()) != 0) throw give_up("rename", errno);
    temp_.done();
    if (!swept_) {
        swept_ = true;
        remove_leftover_temps(directory_of(path_), "." + base_of(path_) + ".");
    }
}

std::string temp_template(const std::string &path) {
    return directory_of(path) + "/." + base_of(path) + "." + writer_tag() + ".XXXXXX";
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

// Where a path leads: each link followed, a link to nothing included (a write through it would
// create its target), and the rest as written less its "." and ".." (so "a.csv" and "./a.csv"
// lead to one place).
std::filesystem::path resolved_path(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) return fs::path(path).lexically_normal();
    std::vector<fs::path> rest(absolute.begin(), absolute.end());
    std::reverse(rest.begin(), rest.end());  // the next component last
    fs::path done = "/";
    for (int links = 0; !rest.empty();) {
        fs::path part = rest.back();
        rest.pop_back();
        if (part == "/" || part == "." || part.empty()) continue;
        if (part == "..") {
            done = done.parent_path();
            continue;
        }
        fs::path next = done / part;
        fs::path target = fs::read_symlink(next, error);
        if (error || ++links > 40) {  // no link (or a loop of them): the name as it is
            done = next;
            continue;
        }
        if (target.is_absolute()) done = "/";
        std::vector<fs::path> more(target.begin(), target.end());
        rest.insert(rest.end(), more.rbegin(), more.rend());
    }
    return done;
}

bool same_file(const std::string &a, const std::string &b) {
    if (a.empty() || b.empty()) return false;
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return resolved_path(a) == resolved_path(b);
}

// Keeps to lock-free loads and unlink, which a signal handler may use. A name already renamed or
// removed just makes unlink fail, which does no harm.
void remove_pending_temp_files() {
    for (int i = 0; i < kSlots; ++i)
        if (pending[i].load(std::memory_order_acquire)) ::unlink(pending_names[i]);
}

}  // namespace kivhost
