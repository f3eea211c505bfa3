// kivhost against the module it hosts, in one run of interleaved rounds. Each round streams the
// magnetometer at period 0 in windows one after the other: the module alone into a counting
// callback; kivhost's host and session, quiet (in this process, with the heap allocations per
// reading on the callback's side counted); the same with a station log (--log-file); the plain
// stream again; the same with a record (--record); and the kivhost program itself (-q). Each
// ratio is of two neighbouring windows, so that a machine whose speed drifts (a shared one)
// cancels out as far as it can, every other round runs backwards, and the medians over the
// rounds are printed. The process and the programs it starts are pinned
// to two CPUs, the idlest when it starts (the module's worker and kivhost's writer thread each
// have one), so that moving between CPUs does not add noise. Figures are printed, never judged.
//   kivhost_bench [--smoke] [--rounds N] [--seconds S] [--cpus A,B] [--kivhost PATH]
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <kiv_stub.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "bench_support.h"
#include "common/console.h"
#include "run/module_host.h"
#include "run/session.h"
#include "run/station_log.h"

namespace {

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string list(const std::vector<double> &values, const char *format) {
    std::string text;
    char buffer[32];
    for (double v : values) {
        snprintf(buffer, sizeof buffer, format, v);
        text += (text.empty() ? "" : " ") + std::string(buffer);
    }
    return text;
}

// The module alone: readings per second over the window, once the stream runs.
double module_alone(double seconds) {
    kiv_module_t *kiv = bench::Module::get().kiv();
    kiv->print_callback = bench::counting_callback;
    kiv_stub::set_log_sink(nullptr);
    if (bench::start_stream(0) != 0) {
        fprintf(stderr, "kivhost_bench: kiv start failed\n");
        exit(1);
    }
    bench::sleep_ms(20);
    uint64_t r0 = bench::result_count().load();
    int64_t t0 = bench::now_ns();
    bench::sleep_ms(static_cast<int64_t>(seconds * 1000));
    uint64_t r1 = bench::result_count().load();
    int64_t t1 = bench::now_ns();
    bench::Module::get().stop();
    return double(r1 - r0) / ((t1 - t0) * 1e-9);
}

struct HostRun {
    double readings_per_s = 0;
    double allocations_per_reading = -1;  // not measured
    std::optional<kivhost::LogFile::Activity> log;
    double seconds = 0;  // of streaming
    uint64_t record_lost = 0;
};

std::string temp_path(const char *suffix) {
    const char *tmp = getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/kivhost-bench-" + std::to_string(getpid()) + suffix;
}

// kivhost's Host and Session streaming the same device, quiet, as `kivhost run -q` does;
// allocations are counted between the first and the last progress call, when the stream runs
// and nothing else happens.
HostRun through_host(double seconds, bool log_file, bool record) {
    kivhost::prepare_process();  // again: it also installs kivhost's log sink
    kivhost::Console console;
    kivhost::Host host(bench::Module::get().kiv());
    std::optional<kivhost::LogFile> station;
    if (log_file) {
        station.emplace(temp_path(".log"));
        kivhost::EventStore::get().set_log_file(&*station);
    }
    kivhost::OutputOptions output;
    output.quiet = true;
    kivhost::Session session(host, kivhost::ModuleSinks::process(), console, output);
    kivhost::TestItem item;
    item.name = item.subcmd = "kiv";
    item.params = {{"delay", "0"}, {"type", "mag"}};
    item.seconds = seconds;
    if (record) item.record = temp_path(".csv");
    uint64_t first_allocs = 0, first_readings = 0, last_allocs = 0, last_readings = 0;
    bool counting = false;
    kivhost::ItemRun run(item);
    session.run(run, {}, [&](const kivhost::ItemRun &, uint64_t readings) {
        if (readings == 0) return;
        if (!counting) {
            counting = true;
            bench::count_allocations(true);
            first_allocs = bench::allocations();
            first_readings = readings;
            return;
        }
        last_allocs = bench::allocations();
        last_readings = readings;
    });
    bench::count_allocations(false);
    HostRun out;
    if (station) {
        kivhost::EventStore::get().set_log_file(nullptr);
        std::string error = station->close();
        if (!error.empty()) fprintf(stderr, "kivhost_bench: %s\n", error.c_str());
        out.log = station->activity();
        unlink(temp_path(".log").c_str());
    }
    if (record) {
        if (run.recorded && !run.recorded->error.empty())
            fprintf(stderr, "kivhost_bench: %s\n", run.recorded->error.c_str());
        if (run.recorded) out.record_lost = run.recorded->lost;
        unlink(item.record->c_str());
    }
    if (!run.stream || !run.stream->rate_hz) {
        fprintf(stderr, "kivhost_bench: the stream through the host gave no rate\n");
        exit(1);
    }
    out.readings_per_s = *run.stream->rate_hz;
    out.seconds = run.stream->seconds;
    if (last_readings > first_readings)
        out.allocations_per_reading =
            double(last_allocs - first_allocs) / double(last_readings - first_readings);
    return out;
}

// The kivhost program, quiet, on a profile of the same magnetometer; its "rate:" line.
double program_rate(const std::string &kivhost, double seconds) {
    std::string profile = temp_path(".toml");
    FILE *f = fopen(profile.c_str(), "w");
    if (!f) return -1;
    fputs("[[sensor]]\nname = \"AK09918 Magnetometer\"\nvendor = \"Vorn\"\nhandle = 3\n"
          "type = 2\nrange = 4900\nresolution = 0.15\nsignal = { value = [20, -5, -40] }\n", f);
    fclose(f);
    std::string command = "'" + kivhost + "' run kiv type=mag delay=0 -q --seconds " +
                          std::to_string(seconds) + " --device '" + profile + "'";
    FILE *out = popen(command.c_str(), "r");
    double rate = -1;
    char line[512];
    while (out && fgets(line, sizeof line, out))
        if (const char *at = strstr(line, "rate: ")) rate = atof(at + 6);
    if (out) pclose(out);
    unlink(profile.c_str());
    return rate;
}

// The last line of a file, for a message.
std::string bench_tail(const std::string &path) {
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    return last;
}

// A station's cost per unit beyond its items: a three-item plan of board tests run by `kivhost
// station` for `few` and then `many` units (each with its JSON report in --report-dir and its
// run appended to a SQLite file), the wall time differenced per unit, less the mean time of a
// unit's items as its report gives them. Seconds per unit; -1 when a station failed.
double unit_overhead(const std::string &kivhost, int few, int many) {
    std::string dir = temp_path("-station");
    std::filesystem::create_directories(dir + "/reports");
    std::string plan = dir + "/plan.toml";
    std::ofstream(plan) << "name = \"line\"\n[defaults]\ndelay = 20\nx_min_limit = -100\nx_max_limit = 100\n"
                           "y_min_limit = -100\ny_max_limit = 100\nz_min_limit = -100\nz_max_limit = 100\n"
                           "[[item]]\nname = \"acc board\"\nsubcmd = \"pcba\"\nparams = { type = \"acc\" }\n"
                           "[[item]]\nname = \"gyr board\"\nsubcmd = \"pcba\"\nparams = { type = \"gyr\" }\n"
                           "[[item]]\nname = \"mag board\"\nsubcmd = \"pcba\"\nparams = { type = \"mag\" }\n";
    double wall[2] = {0, 0};
    double items = 0;
    size_t reports = 0;
    for (int k = 0; k < 2; ++k) {
        int units = k ? many : few;
        std::filesystem::remove_all(dir + "/reports");
        std::filesystem::create_directories(dir + "/reports");
        {
            std::ofstream serials(dir + "/serials");
            for (int u = 0; u < units; ++u) serials << "SN-" << k << "-" << u << "\n";
        }
        std::string command = "XDG_DATA_HOME='" + dir + "/data' '" + kivhost + "' station '" + plan +
                              "' --report-dir '" + dir + "/reports' --db '" + dir + "/r.sqlite' --station B -q < '" +
                              dir + "/serials' > '" + dir + "/out' 2>&1";
        auto start = std::chrono::steady_clock::now();
        int status = system(command.c_str());
        wall[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (status != 0) {
            fprintf(stderr, "kivhost_bench: the station failed (%d): %s\n", status, bench_tail(dir + "/out").c_str());
            std::filesystem::remove_all(dir);
            return -1;
        }
        if (k == 0) continue;
        for (const auto &entry : std::filesystem::directory_iterator(dir + "/reports")) {
            if (entry.path().extension() != ".json") continue;
            std::ifstream in(entry.path());
            nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
            if (report.is_discarded()) continue;
            for (const auto &item : report["items"]) items += item.value("duration", 0.0);
            ++reports;
        }
    }
    std::filesystem::remove_all(dir);
    if (reports == 0) return -1;
    return (wall[1] - wall[0]) / (many - few) - items / static_cast<double>(reports);
}

// Idle time of each CPU over a quarter of a second, from /proc/stat; empty when unreadable.
std::vector<double> idle_share() {
    auto sample = [] {
        std::vector<std::pair<unsigned long long, unsigned long long>> cpus;  // idle, total
        FILE *f = fopen("/proc/stat", "r");
        char line[512];
        while (f && fgets(line, sizeof line, f)) {
            int cpu;
            unsigned long long v[8] = {};
            if (sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2],
                       &v[3], &v[4], &v[5], &v[6], &v[7]) < 5)
                continue;
            if (cpu < 0 || cpu >= CPU_SETSIZE) continue;
            if (cpus.size() <= static_cast<size_t>(cpu)) cpus.resize(cpu + 1);
            unsigned long long total = 0;
            for (unsigned long long x : v) total += x;
            cpus[cpu] = {v[3] + v[4], total};
        }
        if (f) fclose(f);
        return cpus;
    };
    auto before = sample();
    bench::sleep_ms(250);
    auto after = sample();
    std::vector<double> share(std::min(before.size(), after.size()), 0.0);
    for (size_t i = 0; i < share.size(); ++i) {
        unsigned long long total = after[i].second - before[i].second;
        share[i] = total ? double(after[i].first - before[i].first) / double(total) : 0.0;
    }
    return share;
}

// Two CPUs this process may run on: the ones asked for, or the two idlest it is allowed (the
// machine may be shared; a CPU another program keeps busy would be the worst choice).
std::vector<int> pin(const char *asked) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
    std::vector<int> cpus;
    if (asked) {
        int a = -1, b = -1;
        if (sscanf(asked, "%d,%d", &a, &b) != 2 || a < 0 || b < 0 || a >= CPU_SETSIZE ||
            b >= CPU_SETSIZE || !CPU_ISSET(a, &allowed) || !CPU_ISSET(b, &allowed)) {
            fprintf(stderr, "kivhost_bench: --cpus wants two CPUs this process may use, as A,B\n");
            exit(2);
        }
        cpus = {a, b};
    } else {
        std::vector<double> idle = idle_share();
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
        auto idle_of = [&](int cpu) { return static_cast<size_t>(cpu) < idle.size() ? idle[cpu] : 0.0; };
        std::stable_sort(cpus.begin(), cpus.end(), [&](int a, int b) { return idle_of(a) > idle_of(b); });
        if (cpus.size() > 2) cpus.resize(2);
        std::sort(cpus.begin(), cpus.end());
    }
    if (cpus.size() < 2) return {};  // one CPU: nothing to choose
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return {};
    return cpus;
}

}  // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    int rounds = 7;
    double seconds = 2.0;
    const char *cpus_asked = nullptr;
    std::string kivhost = KIVHOST_PATH;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) smoke = true;
        else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = atoi(argv[++i]);
        else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = atof(argv[++i]);
        else if (strcmp(argv[i], "--cpus") == 0 && i + 1 < argc) cpus_asked = argv[++i];
        else if (strcmp(argv[i], "--kivhost") == 0 && i + 1 < argc) kivhost = argv[++i];
        else {
            fprintf(stderr, "usage: kivhost_bench [--smoke] [--rounds N] [--seconds S] [--cpus A,B] "
                            "[--kivhost PATH]\n");
            return 2;
        }
    }
    if (smoke) {
        rounds = 1;
        seconds = 0.3;
    }
    if (rounds < 1 || !(seconds > 0 && seconds <= 60)) {
        fprintf(stderr, "kivhost_bench: --rounds wants 1 or more, --seconds more than 0 and at most 60\n");
        return 2;
    }
    // Before any thread exists, so that every thread, and every program started, inherits it.
    std::vector<int> cpus = pin(cpus_asked);

    bench::Module::get();
    bench::use_device({bench::magnetometer(false)});

    // Each ratio is of two windows next to each other, the plain stream taken twice for that;
    // every other round runs backwards.
    enum Way { Module, Host, Log, HostAgain, Record, Program, kWays };
    std::vector<double> rate[kWays];
    std::vector<double> host_ratio, log_ratio, record_ratio, program_ratio;
    std::vector<double> wakeups, writes, megabytes;
    double allocations = -1;
    uint64_t log_lost = 0, record_lost = 0;
    for (int r = 0; r < rounds; ++r) {
        double got[kWays] = {};
        for (int k = 0; k < kWays; ++k) {
            Way way = static_cast<Way>(r % 2 ? kWays - 1 - k : k);
            if (way == Module) {
                got[way] = module_alone(seconds);
            } else if (way == Program) {
                got[way] = program_rate(kivhost, seconds);
            } else {
                HostRun run = through_host(seconds, way == Log, way == Record);
                got[way] = run.readings_per_s;
                if (way == Host || way == HostAgain)
                    allocations = std::max(allocations, run.allocations_per_reading);
                if (run.log && run.seconds > 0) {
                    wakeups.push_back(double(run.log->wakeups) / run.seconds);
                    writes.push_back(double(run.log->writes) / run.seconds);
                    megabytes.push_back(double(run.log->bytes) / run.seconds / 1e6);
                    log_lost += run.log->lost;
                }
                record_lost += run.record_lost;
            }
        }
        for (int w = 0; w < kWays; ++w) rate[w].push_back(got[w]);
        host_ratio.push_back(got[Host] / got[Module]);
        log_ratio.push_back(got[Log] / got[Host]);
        record_ratio.push_back(got[Record] / got[HostAgain]);
        program_ratio.push_back(got[Program] / got[Module]);
    }

    std::string pinned = cpus.empty() ? "not pinned" : "pinned to CPUs " + std::to_string(cpus[0]) + " and " + std::to_string(cpus[1]);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    printf("%d interleaved rounds of %.1f s windows, %s (load average %.1f at the end); medians, then "
           "each round's figure\n", rounds, seconds, pinned.c_str(), load[0]);
    printf("module alone, readings/s:          %.0f   (%s)\n", median(rate[Module]), list(rate[Module], "%.0f").c_str());
    printf("kivhost's host, readings/s:        %.0f, ratio to the module %.3f   (%s)\n", median(rate[Host]),
           median(host_ratio), list(host_ratio, "%.3f").c_str());
    if (allocations >= 0)
        printf("  heap allocations per reading:    %.4f (the most of any round)\n", allocations);
    else
        printf("  heap allocations per reading:    not measured (the window was too short)\n");
    printf("  with --log-file, readings/s:     %.0f, ratio to the plain stream %.3f   (%s)\n", median(rate[Log]),
           median(log_ratio), list(log_ratio, "%.3f").c_str());
    printf("    log writer: %.1f wake-ups/s, %.1f writes/s, %.1f MB/s; %llu lines lost\n", median(wakeups),
           median(writes), median(megabytes), static_cast<unsigned long long>(log_lost));
    printf("  with --record, readings/s:       %.0f, ratio to the plain stream %.3f   (%s); %llu readings lost\n",
           median(rate[Record]), median(record_ratio), list(record_ratio, "%.3f").c_str(),
           static_cast<unsigned long long>(record_lost));
    printf("kivhost program -q, readings/s:    %.0f, ratio to the module %.3f   (%s)\n", median(rate[Program]),
           median(program_ratio), list(program_ratio, "%.3f").c_str());
    std::vector<double> overheads;
    for (int r = 0; r < (smoke ? 1 : 3); ++r) overheads.push_back(unit_overhead(kivhost, smoke ? 2 : 10, smoke ? 4 : 40));
    printf("station, overhead per unit:        %.2f ms beyond its items (3 board tests; %s)\n",
           1000 * median(overheads), list(overheads, "%.4f").c_str());
    return 0;
}
