// Derives kivhost's lib/ folder from the program's own file, as its $ORIGIN run path does.
#include "install_layout.h"

#include <unistd.h>

#include <climits>

namespace kivhost {

namespace {

std::string lib_dir_of_program() {
    // The kernel's link names the file that runs, whatever PATH or symlink started it.
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "lib";  // no /proc: the current folder's lib/, the likeliest guess
    std::string bin(exe, static_cast<size_t>(n));
    std::string::size_type slash = bin.rfind('/');
    bin.erase(slash == std::string::npos ? 0 : slash);
    return bin + "/../lib";
}

}  // namespace

const std::string &install_lib_dir() {
    static const std::string dir = lib_dir_of_program();
    return dir;
}

std::string in_lib_dir(const std::string &relative) { return install_lib_dir() + "/" + relative; }

}  // namespace kivhost
