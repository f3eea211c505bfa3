#include "commands/history_command.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "common/visible_text.h"

namespace kivhost {

std::string shown_time(const std::string &db_time) {
    std::string t = db_time.substr(0, 19);
    if (t.size() > 10 && t[10] == 'T') t[10] = ' ';
    return t;
}

int command_history(const HistoryOptions &options) {
    if (options.serial.empty()) throw InputError("history: name the unit's serial");
    QueryOptions query;
    query.db = options.db;
    std::unique_ptr<ResultsStore> db = open_query_db(query);
    UnitHistory history = read_store(query, [&] { return db->unit_history(options.serial, kHistoryRuns); });

    if (options.json) {
        using nlohmann::json;
        json runs = json::array();
        for (const UnitRun &r : history.runs) {
            json failed = json::array();
            for (const FailedItem &f : r.failed)
                failed.push_back({{"item", f.item}, {"verdict", f.verdict}, {"message", f.message}});
            runs.push_back({{"started_at", r.run.started_at},
                            {"station", r.run.station.empty() ? json(nullptr) : json(r.run.station)},
                            {"line", r.run.line.empty() ? json(nullptr) : json(r.run.line)},
                            {"plan", r.run.plan},
                            {"verdict", r.run.outcome},
                            {"passed", r.run.passed},
                            {"failed", std::move(failed)},
                            {"report", r.report_path.empty() ? json(nullptr) : json(r.report_path)}});
        }
        json alarms = json::array();
        for (const UnitAlarm &a : history.alarms)
            alarms.push_back({{"raised_at", a.raised_at},
                              {"station", a.station.empty() ? json(nullptr) : json(a.station)},
                              {"item", a.item},
                              {"units", a.units},
                              {"cleared_by", a.cleared_by.empty() ? json(nullptr) : json(a.cleared_by)},
                              {"cleared_at", a.cleared_at.empty() ? json(nullptr) : json(a.cleared_at)}});
        json out = {{"db", db->shown()}, {"serial", options.serial}, {"total", history.total}, {"runs", std::move(runs)},
                    {"alarms", std::move(alarms)}};
        std::printf("%s\n", out.dump(2, ' ', false, json::error_handler_t::replace).c_str());
        return flushed();
    }
    if (history.runs.empty()) {
        std::printf("no runs of '%s' in '%s'\n", visible(options.serial).c_str(), db->shown().c_str());
        return flushed();
    }
    std::printf("%s: %zu %s, newest first\n", visible(options.serial).c_str(), history.total,
                history.total == 1 ? "run" : "runs");
    std::vector<std::vector<std::string>> rows{{"time (UTC)", "station", "line", "plan", "verdict", "report", "failed"}};
    for (const UnitRun &r : history.runs) {
        std::string failed;
        for (const FailedItem &f : r.failed)
            failed += (failed.empty() ? "" : "; ") + f.item + ": " + (f.message.empty() ? f.verdict : f.message);
        rows.push_back({shown_time(r.run.started_at), r.run.station.empty() ? "-" : r.run.station,
                        r.run.line.empty() ? "-" : r.run.line, r.run.plan, r.run.outcome,
                        r.report_path.empty() ? "-" : r.report_path, failed.empty() ? "-" : failed});
    }
    print_lines(rows);
    if (history.total > history.runs.size())
        std::printf("and %zu older runs (the newest %zu shown)\n", history.total - history.runs.size(), history.runs.size());
    for (const UnitAlarm &a : history.alarms)
        std::printf("line alarm %s at %s: '%s' failed on %s; %s\n", shown_time(a.raised_at).c_str(),
                    a.station.empty() ? "-" : visible(a.station).c_str(), visible(a.item).c_str(), a.units.c_str(),
                    a.cleared_by.empty() ? "not cleared (the station stopped)"
                                         : ("cleared by " + visible(a.cleared_by) + " at " + shown_time(a.cleared_at)).c_str());
    return flushed();
}

}  // namespace kivhost
