// The files a command writes, checked before anything runs: each must be one a file can be
// renamed into, and none may be another file of the run.
#pragma once

#include <string>
#include <vector>

namespace kivhost {

// Before anything runs: throws InputError when `path` cannot take a record (a folder, a missing
// folder, a device or FIFO: a record is renamed into place, so it must be a regular file).
void check_record_path(const std::string &path, const std::string &what = "record");

// A file of the run as a message names it, e.g. {"r.json", "--report 'r.json'"}; `where` goes
// before the message ("plan.toml:7:1"), when there is a place to point at.
struct NamedFile {
    std::string path;
    std::string name;
    std::string where;
    int repeats = 1;  // above 1, an output written once per repeat: repeat_path(path, 1..repeats)
};

// The file of one repeat: "report.json" -> "report-0007.json" for repeat 7 of 1000; `path`
// itself for a single run.
std::string repeat_path(const std::string &path, int repeat, int repeats);

// Before anything runs: throws InputError when an output (a record, a report, a log) would
// overwrite one of the command's other files (its inputs, every file kivhost keeps) or an
// output before it, by any name it is written under (each repeat's). Two paths name one file
// when they are one file on disk, or else when they lead to one place, links followed (a link
// to nothing too: a write through it creates the file it names), so "a.csv" is "./a.csv".
void check_records_overwrite_nothing(const std::vector<NamedFile> &records,
                                     const std::vector<NamedFile> &others);

// A database file as a run's outputs must not name it: the file and the "-wal" and "-shm" files
// SQLite keeps beside it, each named as `name` ("--db 'h.sqlite'", "the results database '...'").
std::vector<NamedFile> database_files(const std::string &path, const std::string &name);


}  // namespace kivhost
