// Counts of what this process holds, read from /proc: threads and open descriptors.
#pragma once

#include <dirent.h>

namespace proc_count {

// Entries of a /proc/self directory, "." and ".." left out; -1 when it cannot be read.
inline int entries(const char *path) {
    DIR *dir = opendir(path);
    if (dir == nullptr) return -1;
    int n = 0;
    while (dirent *entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
    return n;
}

inline int threads() { return entries("/proc/self/task"); }

// Open descriptors, not counting the one that reads the directory.
inline int descriptors() { return entries("/proc/self/fd") - 1; }

}  // namespace proc_count
