// Rebuilding a phone from a factory station's log (kivhost import-log): the module's own log
// texts, whatever prefix each line carries, give the board tests it ran with their limits and
// the readings every sensor delivered. Out come a device profile that replays those readings and
// a plan of those board tests, so the failure can be run again off the line.
#pragma once

#include <string>
#include <vector>

#include "common/output_paths.h"
#include "input/test_plan.h"

namespace kivhost {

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

// Writes DIR/phone.toml, DIR/board-tests.toml (when the log holds a board test) and one
// DIR/<sensor>.csv per sensor with readings (a unique name each), each whole or not at all, and
// each one that kivhost reads back as it is. Throws InputError when DIR is not a folder or a file
// would be beyond what kivhost reads, before anything is written; OutputError when a file cannot
// be written.
// None of them may be one of `inputs` (the log itself).
void write_imported(const ImportedLog &log, const std::string &dir, const std::vector<NamedFile> &inputs = {});

}  // namespace kivhost
