// Derives kivhost's lib/ folder from the program's own file, as its $ORIGIN run path does.
#include "common/install_layout.h"

#include <unistd.h>

#include <climits>

namespace kivhost {

namespace {

std::string lib_dir_of_program() {
    // The kernel's link names the file that runs, whatever PATH or symlink started it.
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "lib";  // no /proc: the current folder's lib/ is the best guess left
    // <tree>/bin/kivhost: the tree is two folders up.
    std::string tree(exe, static_cast<size_t>(n));
    for (int up = 0; up < 2; ++up) {
        std::string::size_type slash = tree.rfind('/');
        tree.erase(slash == std::string::npos ? 0 : slash);
    }
    return tree + "/lib";
}

}  // namespace

const std::string &install_lib_dir() {
    static const std::string dir = lib_dir_of_program();
    return dir;
}

std::string in_lib_dir(const std::string &relative) { return install_lib_dir() + "/" + relative; }

std::string in_share_dir(const std::string &relative) {
    const std::string &lib = install_lib_dir();
    return lib.substr(0, lib.size() - 3) + "share/kiv/" + relative;
}

}  // namespace kivhost
