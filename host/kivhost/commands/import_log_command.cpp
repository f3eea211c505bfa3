#include "commands/import_log_command.h"
#include "commands/command_common.h"

#include <cstdio>

#include "common/bounds.h"
#include "common/errors.h"
#include "common/input_checks.h"
#include "common/visible_text.h"
#include "input/log_import.h"

namespace kivhost {

namespace {

size_t readings_of(const ImportedLog &log) {
    size_t readings = 0;
    for (const ImportedSensor &s : log.sensors) readings += s.samples.size();
    return readings;
}

// "14 sensors (16 readings), 14 board tests: DIR/phone.toml, DIR/board-tests.toml"
std::string written_line(const ImportedLog &log, const std::string &dir) {
    std::string line = std::to_string(log.sensors.size()) + " sensors (" + std::to_string(readings_of(log)) +
                       " readings), ";
    if (log.board_tests.empty()) return line + "no board test: " + dir + "/phone.toml";
    return line + std::to_string(log.board_tests.size()) + " board tests: " + dir + "/phone.toml, " + dir +
           "/board-tests.toml";
}

std::string again_line(const ImportedLog &log, const std::string &dir) {
    if (log.board_tests.empty()) return "its sensors: kivhost sensors --device " + dir + "/phone.toml";
    return "run them again: kivhost plan " + dir + "/board-tests.toml --device " + dir + "/phone.toml";
}

std::string unit_names(const std::vector<ImportedUnit> &units) {
    std::string names;
    for (size_t i = 0; i < units.size() && i < 10; ++i) names += (i ? ", " : "") + printable(units[i].name);
    if (units.size() > 10) names += ", ... (" + std::to_string(units.size()) + " units)";
    return names;
}

}  // namespace

int command_import_log(const std::string &log, const std::string &dir, const std::string &serial) {
    std::string text = read_input_file(log, "log", bounds::kReplayBytes);
    std::vector<NamedFile> inputs{{log, "the log '" + log + "'", ""}};
    for (NamedFile &f : kept_files()) inputs.push_back(std::move(f));
    std::vector<ImportedUnit> units = import_units(text, log);
    if (units.empty()) {
        if (!serial.empty())
            throw InputError(log + ": no unit is framed in the log (\"" + std::string(kUnitMarkHead) +
                             std::string(kUnitStartStep) + ": SERIAL\"), so --serial has none to pick");
        ImportedLog imported = import_log(text, log);
        write_imported(imported, dir, inputs);
        std::printf("%s\n%s\n", written_line(imported, dir).c_str(), again_line(imported, dir).c_str());
        return 0;
    }
    if (!serial.empty()) {
        const ImportedUnit *unit = nullptr;
        for (const ImportedUnit &u : units)
            if (u.name == serial || (!unit && u.serial == serial)) unit = &u;
        if (!unit) throw InputError(log + ": no unit '" + printable(serial) + "' in the log (" + unit_names(units) + ")");
        if (unit->log.sensors.empty())
            throw InputError(log + ":" + std::to_string(unit->start_line) + ": unit " + printable(unit->name) +
                             ": no sensor of the module found in its lines");
        write_imported(unit->log, dir, inputs);
        std::printf("%s: %s\n%s\n", printable(unit->name).c_str(), written_line(unit->log, dir).c_str(),
                    again_line(unit->log, dir).c_str());
        return 0;
    }
    // Every unit is checked before any is written: a unit whose files would be refused stops
    // the import before a folder is made.
    std::vector<ImportedFiles> files;
    for (const ImportedUnit &u : units)
        if (!u.log.sensors.empty()) files.push_back(imported_files(u.log, dir + "/" + u.name, inputs));
    if (files.empty()) throw InputError(log + ": no unit's lines hold a sensor of the module");
    for (const ImportedFiles &f : files) write_imported_files(f);
    for (const ImportedUnit &u : units) {
        if (u.log.sensors.empty()) {
            std::printf("%s (line %d): no sensor of the module in its lines, nothing written\n",
                        printable(u.name).c_str(), u.start_line);
            continue;
        }
        std::string unit_dir = dir + "/" + u.name;
        std::printf("%s: %s%s\n", printable(u.name).c_str(), written_line(u.log, unit_dir).c_str(),
                    u.ended ? "" : " (the log stops before the unit's end)");
    }
    std::printf("%zu units; run one again: kivhost plan %s/board-tests.toml --device %s/phone.toml\n",
                files.size(), files.front().dir.c_str(), files.front().dir.c_str());
    return 0;
}

}  // namespace kivhost
