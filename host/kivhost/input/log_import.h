// Rebuilding a phone from a factory station's log (kivhost import-log): the module's own log
// texts, whatever prefix each line carries, give the board tests it ran with their limits and
// the readings every sensor delivered. Out come a device profile that replays those readings and
// a plan of those board tests, so the failure can be run again off the line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/output_paths.h"
#include "input/test_plan.h"

namespace kivhost {

// A unit's frame in a station log: kivhost writes "[kivhost] unit start: SERIAL" before the
// module's lines of a run with a serial and "[kivhost] unit end: SERIAL" after them. The head
// is no "[level]", so a reader of the module's lines passes them over as it passes over any
// line that is not the module's.
inline constexpr std::string_view kUnitMarkHead = "[kivhost] ";
inline constexpr std::string_view kUnitStartStep = "unit start";
inline constexpr std::string_view kUnitEndStep = "unit end";

struct ImportedSensor {
    std::string display;  // the module's short name, e.g. "Acc"
    std::string name;     // the HAL's name, when the log shows it
    int type = 0;
    int axes = 0;         // 1 or 3; 0 when no reading was seen
    std::vector<std::vector<std::string>> samples;  // values as the log wrote them
};

struct ImportedLog {
    std::vector<ImportedSensor> sensors;  // in the order of the phone's sensor list
    std::vector<TestItem> board_tests;    // name, "pcba", params
};

// Reads a log's text. Throws InputError when it holds no sensor at all.
ImportedLog import_log(const std::string &text, const std::string &path);

// One unit of a station log: the lines between its frame's start and end.
struct ImportedUnit {
    std::string serial;    // as its frame gives it
    std::string name;      // its folder: the serial made a safe file name, "-run2" for a retest
    int start_line = 0;
    bool ended = true;     // false: the log stops before its end line
    ImportedLog log;       // no sensors: the unit's lines hold none of the module's texts
};

// The units a log frames, in order; empty when it frames none (a log of runs without a serial,
// or a host's own). Throws InputError for a line of a unit that cannot be read.
std::vector<ImportedUnit> import_units(const std::string &text, const std::string &path);

// Writes DIR/phone.toml, DIR/board-tests.toml (when the log holds a board test) and one
// DIR/<sensor>.csv per sensor with readings (a unique name each), each whole or not at all, and
// each one that kivhost reads back as it is. Throws InputError when DIR is not a folder or a file
// would be beyond what kivhost reads, before anything is written; OutputError when a file cannot
// be written.
// None of them may be one of `inputs` (the log itself).
void write_imported(const ImportedLog &log, const std::string &dir, const std::vector<NamedFile> &inputs = {});

// write_imported in two steps, so that many units are all checked before any is written: the
// files made (throws InputError as write_imported does), then written (OutputError), the
// folder made with the folders on its way.
struct ImportedFiles {
    std::string dir;
    std::vector<std::pair<std::string, std::string>> files;  // name in dir, text
};
ImportedFiles imported_files(const ImportedLog &log, const std::string &dir, const std::vector<NamedFile> &inputs);
void write_imported_files(const ImportedFiles &imported);

}  // namespace kivhost
