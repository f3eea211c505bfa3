/*
 * Turns a station's log into a device profile and, when it holds board tests, a plan, then prints
 * what was found and the command that uses it. The log is read under a size bound and parsed
 * before write_imported is given the target directory.
 */
#include "commands/import_log_command.h"

#include <cstdio>

#include "common/bounds.h"
#include "common/input_checks.h"
#include "input/log_import.h"

namespace kivhost {

int command_import_log(const std::string &log, const std::string &dir) {
    ImportedLog imported = import_log(read_input_file(log, "log", bounds::kReplayBytes), log);
    write_imported(imported, dir, {{log, "the log '" + log + "'", ""}});
    size_t readings = 0;
    // Sums over the sensors: two with 100 and 50 samples print as 150 readings.
    for (const ImportedSensor &s : imported.sensors) readings += s.samples.size();
    if (imported.board_tests.empty()) {
        std::printf("%zu sensors (%zu readings), no board test: %s/phone.toml\n", imported.sensors.size(), readings,
                    dir.c_str());
        std::printf("its sensors: kivhost sensors --device %s/phone.toml\n", dir.c_str());
        return 0;
    }
    std::printf("%zu sensors (%zu readings), %zu board tests: %s/phone.toml, %s/board-tests.toml\n",
                imported.sensors.size(), readings, imported.board_tests.size(), dir.c_str(), dir.c_str());
    std::printf("run them again: kivhost plan %s/board-tests.toml --device %s/phone.toml\n", dir.c_str(),
                dir.c_str());
    return 0;
}


}  // namespace kivhost
