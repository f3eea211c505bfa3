/*
 * Runs a station's loop: it checks the options, opens the plan once, then takes serials from
 * standard input until something ends it. A scan passes the serial check, the unit's look-up in
 * the database and the route and retest checks; then it gets a name and perhaps a phone, is run,
 * tallied and fed to the line alarm. The look-up comes before the run, so its counts leave out the
 * run about to start. Tally and alarm live for one call of the command. Breaks out of the loop
 * lead to one closing sequence, which settles the exit status.
 */
#include "commands/station_command.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>

#include "commands/operator_steps.h"
#include "commands/scan_reader.h"
#include "report/station_banner.h"
#include "common/errors.h"
#include "common/number_forms.h"
#include "common/visible_text.h"
#include "input/device_map.h"
#include "input/parameter_keys.h"
#include "results/results_db.h"
#include "results/station_state_output.h"
#include "run/module_host.h"

namespace kivhost {

namespace {

// In bytes. With '-' and the 16-character UTC stamp of UnitName, a name is at most 64 + 1 + 16 =
// 81 bytes, before any "-2" and the file's extension.
constexpr size_t kLongestSerial = 64;

// A unit's name, "SERIAL-UTC" with "-2", "-3" ... when a run of the same serial in the same
// second has it. In a report folder the name is claimed exclusively (".NAME.claim", created
// with O_EXCL, kept until the unit's files are written), so that stations sharing the folder
// never take one name, nor write over each other's reports.
class UnitName {
  public:
    // The constructor tries names until one is claimed. With no folder it keeps the first name and
    // claims nothing, so the destructor has nothing to remove.
    UnitName(const std::string &dir, const std::string &serial) {
        std::string first = serial + "-" + utc_now("%Y%m%dT%H%M%SZ");
        name_ = first;
        if (dir.empty()) return;
        std::error_code ignored;
        // The step of the loop makes the next name, so the first pass tries the bare one:
        // A1-20300102T030405Z, then the same with "-2", then "-3". A `continue` therefore moves on
        // to the next suffix.
        for (int n = 2; n < 100000; name_ = first + "-" + std::to_string(n++)) {
            std::string report = dir + "/" + name_ + ".json", claim = dir + "/." + name_ + ".claim";
            if (std::filesystem::exists(report, ignored)) continue;
            int fd = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            // Another station holds this name, which is no failure. Other errors, such as a folder
            // that cannot be written, would fail for the next suffix too, so they throw at once.
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) throw OutputError("cannot claim a report name in '" + dir + "': " + std::strerror(errno));
            ::close(fd);
            // A station that wrote its report and gave its claim up since the check above.
            if (std::filesystem::exists(report, ignored)) {
                ::unlink(claim.c_str());
                continue;
            }
            // Set only once the name is really held: the destructor unlinks whatever stands here,
            // and a claim belonging to another station must not be removed.
            claim_ = claim;
            return;
        }
        throw OutputError("cannot claim a report name in '" + dir + "' for " + first);
    }
    ~UnitName() {
        if (!claim_.empty()) ::unlink(claim_.c_str());
    }
    // A copy would unlink the same claim a second time, perhaps after another station had taken
    // it.
    UnitName(const UnitName &) = delete;
    UnitName &operator=(const UnitName &) = delete;

    const std::string &name() const { return name_; }

  private:
    std::string name_;
    std::string claim_;
};


// --device-map: each unit's phone, every profile loaded and checked before the first scan.
class UnitPhones {
  public:
    UnitPhones(const CommonOptions &o, const std::string &path, const std::vector<NamedFile> &outputs) {
        DeviceMap map = load_device_map(path);
        // The station's own phone comes first, since its calibration library is the one that the
        // mapped profiles are compared with below.
        own_ = load_phone(o.device);
        std::string calibration = calibration_choice(o, own_.profile);
        std::vector<NamedFile> inputs{{path, "--device-map '" + path + "'", ""}};
        for (const DeviceMapEntry &e : map.entries) {
            Entry entry{UserPattern(e.serial, e.where + ": serial"), {}};
            for (const std::string &file : e.profiles) {
                // A profile named by several entries is loaded and checked once, and those entries
                // then point to the same phone.
                auto found = loaded_.find(file);
                if (found == loaded_.end()) {
                    found = loaded_.emplace(file, load_phone(file)).first;
                    const DeviceProfile &p = found->second.profile;
                    // One process loads one calibration library; its outcomes follow each phone.
                    if (calibration_choice(o, p) != calibration)
                        throw InputError(e.where + ": profile '" + file + "' offers the calibration library '" +
                                         calibration_choice(o, p) + "', the station's phone '" + calibration +
                                         "': a station loads one (--calibration chooses it for every unit)");
                    inputs.push_back({file, "the device profile '" + file + "' of --device-map", e.where});
                    for (const ProfileFile &f : p.files)
                        inputs.push_back({f.path, "the " + f.what + " '" + f.path + "' of '" + file + "'", ""});
                }
                // A pointer into a std::map stays valid while later profiles are inserted; a
                // vector of phones could move them and leave earlier entries dangling.
                entry.phones.push_back(&found->second);
            }
            entries_.push_back(std::move(entry));
        }
        // Checked after the loop, when `inputs` holds the map, the profiles and the files they
        // name: a log or events file at one of those paths would otherwise overwrite what the
        // station reads.
        check_records_overwrite_nothing(outputs, inputs);
        current_ = &own_;
    }

    // The unit's phone at its `attempt` (1: its first test), behind the HAL from now on: the
    // station's own when no pattern matches.
    const PhoneProfile &take(const CommonOptions &o, const std::string &serial, int attempt) {
        const PhoneProfile *phone = &own_;
        // The first matching entry wins, so the order of the map's entries decides between
        // overlapping patterns.
        for (const Entry &e : entries_)
            if (e.pattern.whole(serial) == UserPattern::Match::Yes) {
                // Attempts past the end of the list stay on its last phone: with two phones,
                // attempt 1 takes index 0, attempt 2 index 1 and attempt 3 min(2, 3) - 1 = 1
                // again. `attempt` must be 1 or more.
                phone = e.phones[std::min(e.phones.size(), static_cast<size_t>(attempt)) - 1];
                break;
            }
        // Comparing addresses is enough because each profile is loaded once. Units in a row on the
        // same phone cause no switch, and current_ moves only after switch_phone has returned.
        if (phone != current_) switch_phone(o, phone->profile);
        current_ = phone;
        return *phone;
    }

  private:
    struct Entry {
        UserPattern pattern;
        std::vector<const PhoneProfile *> phones;  // into loaded_, by attempt
    };
    PhoneProfile own_;  // --device, or the built-in phone
    std::map<std::string, PhoneProfile> loaded_;
    std::vector<Entry> entries_;
    const PhoneProfile *current_ = nullptr;  // the one behind the HAL
};

}  // namespace

namespace {

// The text begins with "line alarm: ", which command_station cuts off by its length for the live
// page; the two must change together.
std::string alarm_line(const std::string &item, const std::vector<std::string> &units) {
    std::string list;
    for (const std::string &u : units) list += (list.empty() ? "" : ", ") + u;
    return "line alarm: '" + item + "' failed on " + std::to_string(units.size()) + " units in a row (" + list +
           "): check the fixture or the limits";
}

std::string painted_alarm(const std::string &text, bool colour) {
    return colour ? std::string(verdict_colour(Outcome::Fail)) + text + "\033[0m" : text;
}

// Needs items that LineAlarm::add has returned: streak() throws std::out_of_range for an item it
// has no entry for.
bool alarm_all_cleared(LineAlarm &alarm, const std::vector<std::string> &items) {
    return std::all_of(items.begin(), items.end(), [&](const std::string &i) { return alarm.streak(i).empty(); });
}

// The alarm with the station's results; a database that cannot take it is told, and the
// station goes on (the runs are what it must not lose).
void keep_alarm(OpenedPlan &opened, Console &console, const StoredAlarm &alarm) {
    DatabaseOutput *results = opened.results();
    if (!results) return;
    std::string why;
    try {
        // A store that cannot be had and a write that throws end alike, in a message to the
        // operator; neither leaves this function as a DbError.
        if (ResultsStore *store = results->store_now(why)) store->append_alarm(alarm);
        else tell_error(console, "the alarm is in no database: " + why);
    } catch (const DbError &e) {
        tell_error(console, std::string("the alarm is in no database: ") + e.what());
    }
}

// The supervisor's badge scanned (matching `pattern`), or with no pattern a name typed; ""
// when standard input ended or a stop signal came first.
std::string supervisor_clears(ScanReader &scans, const std::function<void(const std::string &)> &say,
                              const UserPattern &pattern) {
    // Asks again after each refused line. An empty line is refused too, so the "" returned below
    // cannot be mistaken for a name.
    for (;;) {
        say(pattern.empty() ? "a supervisor clears the alarm: type your name and Enter"
                            : "a supervisor clears the alarm: scan your badge");
        std::string line;
        switch (scans.next(line)) {
            case ScanReader::Got::Line: break;
            case ScanReader::Got::TooLong:
            case ScanReader::Got::End:
            case ScanReader::Got::Signal:
            case ScanReader::Got::Error:
            case ScanReader::Got::Timeout: return "";
        }
        // Counts bytes and refuses control characters, which would end up in the stored alarm. The
        // cast matters: where char is signed, the bytes of a UTF-8 letter are negative and would
        // count as below 0x20.
        bool fine = !line.empty() && line.size() <= 64 &&
                    std::none_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
        if (fine && (pattern.empty() || pattern.whole(line) == UserPattern::Match::Yes)) return line;
        say("refused '" + printable(line) + "': " +
            (!fine ? std::string("a name of 1 to 64 characters clears it")
                   : "no supervisor's badge (--supervisor-pattern '" + pattern.text() + "')") +
            "; the station takes no unit until the alarm is cleared");
    }
}

}  // namespace

int StationTally::runs(const std::string &serial) const {
    // Looks up with find, as units_[serial] would add the unit and units() counts the map's
    // entries.
    auto found = units_.find(serial);
    return found == units_.end() ? 0 : found->second.runs;
}

// `known` must be the look-up made before this run. A unit new to this station but with 2 runs in
// the database counts as a retest, takes its first result from there, and returns max(1, 2 + 1) =
// 3.
int StationTally::add(const std::string &serial, bool passed, const UnitLookup *known) {
    Unit &u = units_[serial];
    size_t before = known ? known->runs : 0;
    // Set at the unit's first run in this session and then left alone, while `last` follows each
    // run.
    if (u.runs == 0) u.first = known && known->first ? known->first->passed : passed;
    if (u.runs > 0 || before > 0) ++retests_;
    u.last = passed;
    ++u.runs;
    // The larger count, not the sum: the database may already hold this session's runs, and adding
    // both would count those twice.
    return std::max(u.runs, static_cast<int>(before) + 1);
}

size_t StationTally::first_passed() const {
    return static_cast<size_t>(std::count_if(units_.begin(), units_.end(), [](const auto &u) { return u.second.first; }));
}

size_t StationTally::finally_passed() const {
    return static_cast<size_t>(std::count_if(units_.begin(), units_.end(), [](const auto &u) { return u.second.last; }));
}

std::string StationTally::line() const {
    std::string text = "units " + std::to_string(units());
    if (retests_) text += " (" + std::to_string(retests_) + (retests_ == 1 ? " retest)" : " retests)");
    return text + ": " + yield_text(units(), first_passed(), finally_passed());
}

std::string run_brief_text(const RunBrief &run, const std::string &today) {
    // Characters 11 to 15 are the HH:MM of a YYYY-MM-DDTHH:MM text: "2030-01-02T23:18:07Z" gives
    // "23:18". A shorter text is shown as it is, since substr throws when it starts past the end.
    std::string when = run.started_at.size() >= 16 ? run.started_at.substr(11, 5) : run.started_at;
    if (run.started_at.compare(0, 10, today) != 0) when = run.started_at.substr(0, 10) + " " + when;
    std::string text = run.outcome + (run.station.empty() ? "" : " at " + run.station) + ", " + when;
    if (!run.failure.empty()) text += ": " + run.failure;
    return visible(text);
}

std::string retest_line(const UnitLookup &known, const std::string &today) {
    if (known.runs == 0 || !known.last) return "";
    // The number of earlier runs is the number of this retest: 2 runs on record make the coming
    // one the second retest.
    return "retest " + std::to_string(known.runs) + " \u2014 last " + run_brief_text(*known.last, today);
}

// Takes a finished run into the streaks. With `after` 3, failures of A, B, B again and C make the
// streak A, B, C and raise the item at C. Until the streak is cleared, each further failure raises
// it again, a retest included.
std::vector<std::string> LineAlarm::add(const PlanRun &run) {
    std::vector<std::string> raised;
    const std::string &serial = run.identity.serial;
    for (const ItemRun &r : run.items) {
        // An item that did not run neither lengthens its streak nor breaks it.
        if (!r.ran()) continue;
        std::vector<std::string> &units = streaks_[r.item.name];
        // One pass ends the streak, whichever unit it comes from, a retest of a unit in the streak
        // included.
        if (r.passed()) {
            units.clear();
            continue;
        }
        // A retest of a unit already in the streak says nothing new of the line.
        if (std::find(units.begin(), units.end(), serial) == units.end()) units.push_back(serial);
        // after_ must be positive, as a negative value would turn into a huge size_t and no alarm
        // would be raised; command_station refuses --alarm-after below 1.
        if (units.size() >= static_cast<size_t>(after_)) raised.push_back(r.item.name);
    }
    return raised;
}

std::string serial_problem(const std::string &serial, const UserPattern &pattern) {
    // The length first: no pattern is tried on a scan that cannot be a serial anyway.
    if (serial.size() > kLongestSerial) return "is longer than " + std::to_string(kLongestSerial) + " characters";
    // The pattern does not replace the character check below: even a serial it accepts has to be
    // fit for a file name.
    switch (pattern.whole(serial)) {
        case UserPattern::Match::Yes: break;
        case UserPattern::Match::No: return "does not match --serial-pattern '" + pattern.text() + "'";
        case UserPattern::Match::TooCostly:
            return "takes --serial-pattern '" + pattern.text() + "' more work than a scan may (simplify the pattern)";
    }
    // With no '/' among the characters, the report and claim paths that UnitName builds from the
    // serial stay inside the report folder.
    bool fine = std::all_of(serial.begin(), serial.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
    if (!fine || serial[0] == '.' || serial[0] == '-')
        return "is no serial: letters, digits, '.', '_' and '-' only, not first '.' or '-'";
    return "";
}

int command_station(const CommonOptions &o, const StationOptions &s) {
    UserPattern pattern;
    if (!s.serial_pattern.empty()) pattern = UserPattern(s.serial_pattern, "--serial-pattern");
    if (!s.report_dir.empty()) {
        // With an error_code a path that cannot be examined gives false, and so the same
        // InputError as a plain file, not a filesystem exception.
        std::error_code error;
        if (!std::filesystem::is_directory(s.report_dir, error))
            throw InputError("--report-dir '" + s.report_dir + "' is no folder");
    }
    if (s.alarm_after < 1) throw InputError("--alarm-after must be 1 or more");
    // Both options need the unit's earlier runs. The message names --max-retests when both are
    // given.
    if (s.plan.db.none && (s.max_retests >= 0 || !s.after_station.empty()))
        throw InputError(std::string(s.max_retests >= 0 ? "--max-retests" : "--after-station") +
                         " reads the unit's runs from the results database: not with --no-db");
    std::vector<NamedFile> outputs;
    if (!o.log_file.empty()) outputs.push_back({o.log_file, "--log-file '" + o.log_file + "'", ""});
    // "-" sends the events to standard output, so there is no file to compare with the inputs.
    if (!s.plan.events.empty() && s.plan.events != "-")
        outputs.push_back({s.plan.events, "--events '" + s.plan.events + "'", ""});
    if (!s.config.empty()) check_records_overwrite_nothing(outputs, {{s.config, "--config '" + s.config + "'", ""}});
    // Declared before `steps`, which is handed pointers to its profiles: locals are destroyed in
    // reverse order, so the phones outlive it.
    std::optional<UnitPhones> phones;
    if (!s.device_map.empty()) phones.emplace(o, s.device_map, outputs);
    OpenedPlan opened(o, s.plan);
    Console &console = opened.console();
    PlanLoop &loop = opened.loop();
    // With events on standard output neither prompts nor messages may mix with them: `terminal`
    // turns off the live line and `say` falls silent.
    bool terminal = console.terminal() && !loop.events_on_stdout();
    auto say = [&](const std::string &line) {
        if (!loop.events_on_stdout()) console.line(line);
    };
    // From here a stop signal does not end the process at once: the scan returns Got::Signal, and
    // deferred_stop_signal() is asked after a unit, so a run under way is finished and recorded
    // first.
    defer_stop_signals(true);
    ScanReader scans;
    // A supervisor clears a line alarm where someone can: on a terminal, unless --alarm-exit.
    bool wait_for_supervisor = isatty(STDIN_FILENO) && !s.alarm_exit;
    UserPattern supervisor;
    if (!s.supervisor_pattern.empty()) supervisor = UserPattern(s.supervisor_pattern, "--supervisor-pattern");
    // Piped scans are the next units, never the Enter of a step.
    OperatorSteps steps(scans, operator_lines(opened), loop.colour(),
                        s.plan.yes ? "--yes" : isatty(STDIN_FILENO) ? "" : "no terminal on standard input");
    steps.follow(&opened.phone());
    opened.take_steps_with(&steps);
    StationTally tally;
    LineAlarm alarm(s.alarm_after);
    // The station's row for the line's live page, in the database its runs go to.
    std::optional<StationStateOutput> state_row;
    if (!s.plan.db.none) {
        std::string target = s.plan.db.db.empty() ? default_results_path() : s.plan.db.db;
        if (!target.empty()) state_row.emplace(target);
    }
    // The command line's station and line go before those of the plan.
    if (state_row) state_row->opened(!o.station.empty() ? o.station : loop.plan().station,
                                     !o.line.empty() ? o.line : loop.plan().line, o.operator_name);
    const std::string prompt = "scan a serial (an empty line ends): ";
    int code = 0;
    for (;;) {
        if (terminal) console.live(prompt);
        else say(prompt);
        // Flushed before the read blocks, so that the prompt is out while the operator is awaited.
        console.flush(kFinalOutputWait);
        std::string serial;
        ScanReader::Got got = scans.next(serial);
        if (terminal) console.clear_live();
        // `code` stays 0 here and becomes 128 + the signal's number after the loop: 130 for
        // SIGINT, 143 for SIGTERM.
        if (got == ScanReader::Got::Signal) break;
        if (got == ScanReader::Got::Error) {
            tell_error(console, std::string("cannot read standard input: ") + std::strerror(scans.error()));
            code = kExitBadInput;
            break;
        }
        if (got == ScanReader::Got::TooLong) {
            tell_error(console, "a scan of more than " + std::to_string(kLongestScan) +
                                    " bytes without an Enter is no serial; the station stops");
            code = kExitBadInput;
            break;
        }
        // An empty line is the operator's way to end, so it is taken before serial_problem could
        // see it. The exit status stays 0.
        if (got == ScanReader::Got::End || serial.empty()) break;
        if (std::string problem = serial_problem(serial, pattern); !problem.empty()) {
            say("refused '" + printable(serial) + "': it " + problem + "; scan again");
            // A refused scan starts no run, so it touches neither the tally nor the alarm's
            // streaks.
            continue;
        }
        // The unit's history, before its test: its last run, the route and retest checks.
        std::optional<UnitLookup> known;
        std::string refusal;
        if (DatabaseOutput *results = opened.results()) {
            std::string why;
            try {
                // Without a store, `why` says the reason and `known` stays empty, as it does after
                // a DbError; both cases meet in the check below.
                if (ResultsStore *store = results->store_now(why)) known = store->look_up_unit(serial, s.after_station);
            } catch (const DbError &e) {
                why = e.what();
            }
            if (!known) {
                // Only the route check makes a failed look-up a refusal, because it needs proof of
                // a pass. Otherwise the unit is tested without its history.
                if (!s.after_station.empty())
                    refusal = "the route check (--after-station " + s.after_station + ") cannot look the unit up: " + why;
                else
                    say("could not look " + serial + " up, testing it as it comes: " + why);
            }
        }
        std::string today = utc_now("%Y-%m-%d");
        if (known && refusal.empty()) {
            // Runs include the first test, hence `>`: with --max-retests 2, a unit with 2 runs may
            // have its second retest, and one with 3 is refused. 0 allows the first test alone.
            if (s.max_retests >= 0 && known->runs > static_cast<size_t>(s.max_retests))
                refusal = "it was tested " + std::to_string(known->runs) + " times already (--max-retests " +
                          std::to_string(s.max_retests) + ")";
            else if (!s.after_station.empty() && !known->last_at_station)
                refusal = "it has no run at " + s.after_station + " (--after-station)";
            else if (!s.after_station.empty() && !known->last_at_station->passed)
                refusal = "its last run at " + s.after_station + " did not pass (" +
                          run_brief_text(*known->last_at_station, today) + ")";
        }
        if (!refusal.empty()) {
            say("refused " + serial + ": " + refusal + "; scan the next unit");
            continue;
        }
        if (known)
            if (std::string line = retest_line(*known, today); !line.empty()) say(line);
        PlanLoop::Turn turn;
        turn.serial = serial;
        turn.big_verdict = true;
        if (state_row) turn.more.push_back(&*state_row);
        // Lives to the end of this pass of the loop, past the writing of the reports, and gives
        // the claim up on each way out of it, break included.
        UnitName name(s.report_dir, serial);
        turn.records_as = name.name();
        turn.records_in = s.report_dir;
        if (!s.report_dir.empty()) {
            std::string base = s.report_dir + "/" + name.name();
            turn.report = base + ".json";
            if (s.junit) turn.junit = base + ".xml";
        }
        if (phones) {
            // The larger of the two counts, plus one: 2 runs in the database and 1 in this session
            // make attempt 3. Without a look-up the session's count stands alone.
            int attempt = (known ? std::max(static_cast<int>(known->runs), tally.runs(serial)) : tally.runs(serial)) + 1;
            const PhoneProfile &phone = phones->take(o, serial, attempt);
            turn.device = phone.profile.source;
            turn.device_sha256 = phone.sha256;
            // The steps must follow the phone that take() has just put behind the HAL, or they
            // would go on with the previous unit's profile.
            steps.follow(&phone.profile);
            say("phone of " + serial + (attempt > 1 ? " (retest " + std::to_string(attempt - 1) + ")" : "") + ": " +
                turn.device);
        }
        PlanRunEnd end;
        PlanRun run;
        set_unit_under_test(true);
        try {
            run = opened.run(turn, end);
        } catch (const InputError &e) {  // the report folder went away, say
            // Reset on this way out as well as after a normal run, so that the station is not left
            // marked as testing.
            set_unit_under_test(false);
            tell_error(console, e.what());
            code = kExitOutputFailed;
            break;
        }
        set_unit_under_test(false);
        if (!end.started) {
            code = kExitOutputFailed;
            break;
        }
        if (state_row) state_row->unit_ended(run);
        tally.add(serial, run.passed(), known ? &*known : nullptr);
        say(tally.line());
        if (!turn.report.empty()) say("report: " + turn.report);
        // Comes before the alarm: a unit whose results are not all written stops the station at
        // once, with exit status 3.
        if (!end.outputs_ok) {
            tell_error(console, "the station stops: this unit's results are not all on disk");
            code = kExitOutputFailed;
            break;
        }
        // Several items can be raised by one run; they are handled one at a time below.
        std::vector<std::string> raised = alarm.add(run);
        if (!raised.empty()) {
            bool cleared = false;
            for (const std::string &item : raised) {
                // A reference to the live streak, which alarm.clear() empties, so the uses of
                // `units` stand before that call.
                const std::vector<std::string> &units = alarm.streak(item);
                StoredAlarm stored{utc_now(), run.identity.station, run.identity.line, item, units, "", ""};
                if (state_row) state_row->alarm(alarm_line(item, units).substr(std::strlen("line alarm: ")));
                // With nobody to clear it, each raised item is told and kept with no name or time
                // of clearing. `cleared` stays false, and the station stops after the last one.
                if (!wait_for_supervisor) {
                    tell_error(console, alarm_line(item, units));
                    keep_alarm(opened, console, stored);
                    continue;
                }
                // "\a" sounds the terminal's bell, so that the alarm is noticed away from the
                // screen.
                if (terminal) {
                    for (const std::string &row : big_word("ALARM", loop.colour(), Outcome::Fail)) say(row);
                    say("\a" + painted_alarm(alarm_line(item, units), loop.colour()));
                } else {
                    say("\a" + alarm_line(item, units));
                }
                std::string by = supervisor_clears(scans, say, supervisor);
                if (by.empty()) break;  // the end of input, or a stop signal: the station stops
                stored.cleared_by = by;
                stored.cleared_at = utc_now();
                keep_alarm(opened, console, stored);
                alarm.clear(item);
                if (state_row) state_row->cleared();
                say("alarm cleared by " + by + " at " + stored.cleared_at + "; the station takes the next unit");
                cleared = true;
            }
            // `cleared` alone is not enough: with two items raised, the first cleared and the
            // input ended at the second, it is true while the second streak still stands. A stop
            // signal during the alarm ends here too, with status 1, as the signal's number is used
            // only when `code` is 0.
            if (!cleared || deferred_stop_signal() || !alarm_all_cleared(alarm, raised)) {
                tell_error(console, "the station stops");
                code = kExitFailed;
                break;
            }
        }
        // A signal that came during the run is acted on only here, with the unit's results written
        // and tallied.
        if (deferred_stop_signal()) break;
    }
    if (state_row) state_row->stopped();
    state_row.reset();  // its last state written, within its bound
    // A failed close changes the status only when nothing failed earlier: the first cause is the
    // one reported. The signal's status below yields in the same way.
    if (!loop.close() && code == 0) code = kExitOutputFailed;
    if (tally.units() && !loop.events_on_stdout()) console.line("station ends: " + tally.line());
    if (int signo = deferred_stop_signal(); signo && code == 0) code = 128 + signo;
    return finish(console, code);
}

}  // namespace kivhost
