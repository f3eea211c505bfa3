// The results database with a growing history: `stats`, `limits --from-passing` and
// `report --html --db` (the kivhost program, wall time and peak memory) over the whole history
// and over its last day, and the append of one run (through kivhost's store) at 10, 1,000,
// 10,000 and 100,000 runs of plans/phone.toml, on SQLite
// and, when PostgreSQL's server binaries are installed, on a throw-away server; then runs
// appended per second by 32 stations at once.
//
// The history is one real run of plans/phone.toml (its stream shortened to 0.5 s, which changes
// no row) copied with SQL, each copy with its own UUID, serial, one of 32 stations, a start 30 s
// after the one before, and every value moved by up to ±1 % of its limits' span. Every 25th copy
// fails its first item and the next copy is the same unit's retest (it passes), so that unit
// yield and the failure ranking have work to do. Each figure at the largest size is followed by
// its ratio to the figure at a tenth of it, when both were measured.
//
// results_bench [--smoke] [--sizes 10,1000,10000,100000] [--no-pg] [--kivhost PATH] [--keep]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pqxx/pqxx>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "results/results_db.h"
#include "results/results_pg.h"

namespace {

using namespace kivhost;

std::string kKivhost = KIVHOST_PATH;  // --kivhost: another build's, to compare
const std::string kSource = KIV_SOURCE_DIR;

// Steady clock, so a change of the system time during a run cannot bend a measurement; the value
// has a meaning only as a difference of two calls.
double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// What one child process cost. peak_kb is ru_maxrss, which Linux gives in kilobytes; status is the
// exit code, or 128 when a signal ended the child.
struct Cost {
    double seconds = 0;
    long peak_kb = 0;
    int status = -1;
};

// kivhost with its output thrown away: wall time and peak resident memory.
Cost run_kivhost(const std::vector<std::string> &args) {
    std::vector<std::string> all{kKivhost};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers refer into the strings of `all`, so the vector must be complete before this
    // loop and stay alive until execv().
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Text still buffered at the fork would exist in both processes, and the child's freopen()
    // would write it out a second time.
    std::fflush(stdout);
    double start = now_s();
    pid_t pid = fork();
    if (pid == 0) {
        // Only stdout goes to /dev/null, so kivhost's error messages still reach the terminal. The
        // child leaves through _exit(), which runs none of the exit handlers and flushes none of
        // the buffers it inherited from the parent.
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        execv(kKivhost.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    // wait4() returns the usage of this one child. getrusage(RUSAGE_CHILDREN) would give the
    // largest peak of all children so far, and a small command after a big one would show the big
    // one's memory.
    wait4(pid, &status, 0, &usage);
    Cost c;
    c.seconds = now_s() - start;
    c.peak_kb = usage.ru_maxrss;
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return c;
}

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs one or more statements separated by semicolons. The first error ends the benchmark, and a
// transaction still open at that point is never committed.
void sql(sqlite3 *db, const std::string &text) {
    char *error = nullptr;
    if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "results_bench: %s\n", error ? error : "sqlite error");
        std::exit(1);
    }
}

// The verdict of an item of copy n: every 25th copy fails its first item.
const std::string kFailFirstItem = "CASE WHEN n % 25 = 0 AND i.position = 1 THEN 'FAIL' ELSE verdict END";

// Copies of run 1 (items 1..items, measurements 1..measurements) as runs from..to.
void grow_sqlite(const std::string &path, long from, long to, long items, long measurements) {
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    std::string I = std::to_string(items), M = std::to_string(measurements);
    sql(db, "BEGIN; CREATE TEMP TABLE k(n INTEGER PRIMARY KEY); WITH RECURSIVE s(n) AS (SELECT " + std::to_string(from) +
                " UNION ALL SELECT n + 1 FROM s WHERE n < " + std::to_string(to) + ") INSERT INTO k SELECT n FROM s;");
    sql(db, R"sql(
INSERT INTO runs (id, plan_name, plan_path, plan_sha256, started_at, ended_at, duration_s, finished, interrupted,
  stop_signal, outcome, total, passed, failed, errors, not_run, interrupted_items, serial, station, line, operator,
  hostname, kivhost_version, module_path, module_size, module_sha256, descriptor_name, descriptor_version,
  device_name, device_sha256, seed, uuid)
SELECT n, plan_name, plan_path, plan_sha256, strftime('%Y-%m-%dT%H:%M:%fZ', started_at, '+' || (n * 30) || ' seconds'),
  strftime('%Y-%m-%dT%H:%M:%fZ', ended_at, '+' || (n * 30) || ' seconds'), duration_s, finished, interrupted,
  stop_signal, CASE WHEN n % 25 = 0 THEN 'FAIL' ELSE outcome END, total, passed - (n % 25 = 0), failed + (n % 25 = 0),
  errors, not_run, interrupted_items, 'P' || (n - (n % 25 = 1)), 'station ' || (n % 32),
  line, operator, hostname, kivhost_version, module_path, module_size, module_sha256, descriptor_name,
  descriptor_version, device_name, device_sha256, n, printf('00000000-0000-4000-8000-%012x', n)
FROM k, runs WHERE runs.id = 1;)sql");
    sql(db, "INSERT INTO items (id, run_id, position, name, subcmd, params, verdict, status, duration_s, message, "
            "expect, timeout_s) SELECT (n - 1) * " + I + " + i.id, n, position, name, subcmd, params, " + kFailFirstItem + ", "
            "status, duration_s, CASE WHEN n % 25 = 0 AND i.position = 1 THEN 'no reading' ELSE message END, expect, "
            "timeout_s FROM k, items i WHERE i.run_id = 1;");
    sql(db, "INSERT INTO measurements (id, item_id, attempt, name, value, value_text, low, high, low_missing, "
            "high_missing, unit, inside) SELECT (n - 1) * " + M + " + m.id, (n - 1) * " + I + " + m.item_id, attempt, "
            "name, m.value + coalesce(m.high - m.low, 1) * (random() % 1000) / 100000.0, value_text, low, high, "
            "low_missing, high_missing, unit, inside FROM k, measurements m WHERE m.item_id <= " + I + ";");
    sql(db, "INSERT INTO stream_figures SELECT (n - 1) * " + I + " + item_id, readings, duration_s, rate_hz, "
            "max_gap_ms, non_finite, stuck, axes FROM k, stream_figures WHERE item_id <= " + I + "; COMMIT;");
    sqlite3_close(db);
}

void grow_pg(const std::string &conninfo, long from, long to, long items, long measurements) {
    pqxx::connection c(conninfo);
    pqxx::work t(c);
    std::string F = std::to_string(from), T = std::to_string(to), I = std::to_string(items),
                M = std::to_string(measurements);
    t.exec(R"sql(
INSERT INTO runs (id, plan_name, plan_path, plan_sha256, started_at, ended_at, duration_s, finished, interrupted,
  stop_signal, outcome, total, passed, failed, errors, not_run, interrupted_items, serial, station, line, operator,
  hostname, kivhost_version, module_path, module_size, module_sha256, descriptor_name, descriptor_version,
  device_name, device_sha256, seed, uuid)
SELECT n, plan_name, plan_path, plan_sha256, started_at + n * interval '30 seconds', ended_at + n * interval '30 seconds',
  duration_s, finished, interrupted, stop_signal, CASE WHEN n % 25 = 0 THEN 'FAIL' ELSE outcome END, total,
  passed - (n % 25 = 0)::int, failed + (n % 25 = 0)::int, errors, not_run, interrupted_items,
  'P' || (n - (n % 25 = 1)::int), 'station ' || (n % 32), line, operator, hostname, kivhost_version, module_path, module_size,
  module_sha256, descriptor_name, descriptor_version, device_name, device_sha256, n,
  ('00000000-0000-4000-8000-' || lpad(to_hex(n), 12, '0'))::uuid
FROM generate_series()sql" + F + ", " + T + R"sql() n, runs WHERE runs.id = 1)sql");
    t.exec("INSERT INTO items (id, run_id, position, name, subcmd, params, verdict, status, duration_s, message, "
           "expect, timeout_s) SELECT (n - 1) * " + I + " + i.id, n, position, name, subcmd, params, " + kFailFirstItem +
           ", status, duration_s, CASE WHEN n % 25 = 0 AND i.position = 1 THEN 'no reading' ELSE message END, expect, "
           "timeout_s FROM generate_series(" + F + ", " + T + ") n, items i WHERE i.run_id = 1");
    t.exec("INSERT INTO measurements (id, item_id, attempt, name, value, value_text, low, high, low_missing, "
           "high_missing, unit, inside) SELECT (n - 1) * " + M + " + m.id, (n - 1) * " + I + " + m.item_id, attempt, "
           "name, m.value + coalesce(m.high - m.low, 1) * (floor(random() * 1999) - 999) / 100000.0, value_text, low, "
           "high, low_missing, high_missing, unit, inside FROM generate_series(" + F + ", " + T + ") n, measurements m "
           "WHERE m.item_id <= " + I);
    t.exec("INSERT INTO stream_figures SELECT (n - 1) * " + I + " + item_id, readings, duration_s, rate_hz, max_gap_ms, "
           "non_finite, stuck, axes FROM generate_series(" + F + ", " + T + ") n, stream_figures WHERE item_id <= " + I);
    for (const char *table : {"runs", "items", "measurements"})
        t.exec(std::string("SELECT setval(pg_get_serial_sequence('") + table + "', 'id'), (SELECT max(id) FROM " + table +
               "))");
    t.commit();
    pqxx::nontransaction a(c);
    a.exec("ANALYZE");
}

// Appends of the seed run under new UUIDs: seconds per append.
double append_cost(ResultsStore &store, const StoredRun &seed, int count) {
    // A working copy, made before the clock starts, so the caller's seed keeps its UUID. Making
    // each new UUID is part of the measured time.
    StoredRun run = seed;
    double start = now_s();
    for (int k = 0; k < count; ++k) {
        run.uuid = random_uuid();
        store.append(run);
    }
    return (now_s() - start) / count;
}

// `stations` threads each appending `each` runs through a store of its own: runs per second.
template <typename Open>
double stations_rate(Open open, const StoredRun &seed, int stations, int each) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    // The clock starts before the threads do, so the rate includes starting them and opening their
    // stores.
    double start = now_s();
    for (int s = 0; s < stations; ++s)
        threads.emplace_back([&] {
            // An exception that left the thread function would terminate the whole program, so it
            // is reported and counted here; the count is looked at once all threads have joined.
            try {
                // The store and the run belong to this thread alone, since each append rewrites
                // the run's UUID. `open` is shared and called by all threads at once, so it must
                // only read what it captures.
                std::unique_ptr<ResultsStore> store = open();
                StoredRun run = seed;
                for (int k = 0; k < each; ++k) {
                    run.uuid = random_uuid();
                    store->append(run);
                }
            } catch (const std::exception &e) {
                std::fprintf(stderr, "results_bench: a station failed: %s\n", e.what());
                ++failed;
            }
        });
    for (std::thread &t : threads) t.join();
    if (failed) std::exit(1);
    return stations * each / (now_s() - start);
}

// The file's pages (and its journal's) dropped from the page cache, as after a reboot. In a
// child: closing a descriptor of the file here would drop this process's SQLite locks on it.
void drop_pages(const std::string &path) {
    pid_t child = fork();
    if (child == 0) {
        for (const std::string &file : {path, path + "-wal"}) {
            int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        _exit(0);
    }
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
}

// The median of three opens of `path` for writing, as a plan or a station opens it: warm, or
// each with the file's pages dropped first. With `whole`, each open also reads every page
// (PRAGMA quick_check), as the open did before `kivhost db check` took that over.
double open_cost(const std::string &path, bool cold, bool whole) {
    std::vector<double> times;
    for (int k = 0; k < 3; ++k) {
        if (cold) drop_pages(path);
        double start = now_s();
        SqliteStore db = SqliteStore::open_for_writing(path, false);
        if (whole) db.exec("PRAGMA quick_check", "check");
        times.push_back(now_s() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

void report_open(const std::string &path, long runs) {
    for (bool cold : {false, true})
        std::printf("%-10s %8ld runs  %-34s %7.2f ms  (before: with quick_check %9.2f ms)\n", "SQLite", runs,
                    cold ? "open, pages dropped" : "open, warm", 1000 * open_cost(path, cold, false),
                    1000 * open_cost(path, cold, true));
}

// The figures measured so far, by backend, what and size: the ratio of each to the one at a
// tenth of its size.
std::map<std::string, double> seconds_at;

void report_line(const char *backend, long runs, const std::string &what, const Cost &c) {
    std::string key = std::string(backend) + "|" + what + "|";
    seconds_at[key + std::to_string(runs)] = c.seconds;
    std::string ratio;
    auto tenth = seconds_at.find(key + std::to_string(runs / 10));
    if (runs % 10 == 0 && tenth != seconds_at.end() && tenth->second > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "  %5.2fx the figure at %ld", c.seconds / tenth->second, runs / 10);
        ratio = text;
    }
    std::printf("%-10s %8ld runs  %-34s %7.3f s  %7.1f MB%s%s\n", backend, runs, what.c_str(), c.seconds,
                c.peak_kb / 1024.0, ratio.c_str(), c.status == 0 ? "" : "  (FAILED)");
    if (c.status != 0) std::exit(1);
}

// The whole history, then the day up to `last_start` (a db_time() text: the newest run's start).
void measure(const char *backend, const std::string &db, long runs, const std::string &dir, ResultsStore &store,
             const StoredRun &seed, const std::string &day_from) {
    for (bool day : {false, true}) {
        std::vector<std::string> window;
        if (day) window = {"--since", day_from};
        std::string tail = day ? " (last day)" : "";
        auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), window.begin(), window.end());
            return args;
        };
        report_line(backend, runs, "stats" + tail, run_kivhost(with({"stats", "--db", db})));
        report_line(backend, runs, "limits --from-passing" + tail, run_kivhost(with({"limits", "--from-passing", "--db", db})));
        report_line(backend, runs, "report --html --db" + tail,
                    run_kivhost(with({"report", "--html", dir + "/history.html", "--db", db})));
    }
    std::printf("%-10s %8ld runs  %-34s %7.2f ms per run (20 runs)\n", backend, runs, "append", 1000 * append_cost(store, seed, 20));
}

// The start of the last day of the history in `path`: its newest start less 24 hours.
std::string day_before_newest(const std::string &path) {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *q = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, "SELECT strftime('%Y-%m-%dT%H:%M:%S', max(started_at), '-1 day') FROM runs", -1, &q,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW && sqlite3_column_text(q, 0))
        out = reinterpret_cast<const char *>(sqlite3_column_text(q, 0));
    sqlite3_finalize(q);
    sqlite3_close(db);
    if (out.empty()) {
        std::fprintf(stderr, "results_bench: no newest run in %s\n", path.c_str());
        std::exit(1);
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    bool smoke = false, pg = true, keep = false;  // --keep: the histories and the server stay, to look at
    std::vector<long> sizes{10, 1000, 10000, 100000};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a == "--keep") keep = true;
        else if (a == "--no-pg") pg = false;
        else if (a == "--kivhost" && i + 1 < argc) kKivhost = argv[++i];
        else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            std::stringstream in(argv[++i]);
            std::string part;
            while (std::getline(in, part, ',')) sizes.push_back(std::stol(part));
        }
    }
    if (smoke) sizes = {10, 1000};
    char pattern[] = "/tmp/kivhost-results-bench-XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    std::string dir = pattern;
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);

    // The seed: one real run of the factory plan, its stream shortened.
    std::string plan_text = slurp(kSource + "/plans/phone.toml");
    size_t at = plan_text.find("seconds = 5");
    if (at != std::string::npos) plan_text.replace(at, 11, "seconds = 0.5");
    std::ofstream(dir + "/phone.toml") << plan_text;
    std::string sqlite_path = dir + "/history.sqlite";
    Cost seeded = run_kivhost({"plan", dir + "/phone.toml", "-q", "--db", sqlite_path, "--seed", "1", "--serial", "P1",
                               "--station", "station 1"});
    if (seeded.status != 0) {
        std::fprintf(stderr, "results_bench: the seed run of plans/phone.toml failed\n");
        return 1;
    }
    SqliteStore sqlite = SqliteStore::open_for_writing(sqlite_path, false);
    StoredRun seed = *sqlite.read_run(1);
    long items = static_cast<long>(seed.items.size()), measurements = 0;
    for (const StoredItem &i : seed.items) measurements += static_cast<long>(i.measurements.size());
    std::printf("history: runs of plans/phone.toml, %ld items and %ld measurements each (seed run %.1f s)\n", items,
                measurements, seeded.seconds);

    long have = 1;
    std::map<long, std::string> day_from;  // by size
    for (long n : sizes) {
        if (n > have) grow_sqlite(sqlite_path, have + 1, n, items, measurements);
        have = std::max(have, n);
        struct stat st {};
        stat(sqlite_path.c_str(), &st);
        std::printf("SQLite     %8ld runs  file %.0f MB\n", n, st.st_size / 1e6);
        day_from[n] = day_before_newest(sqlite_path);
        measure("SQLite", sqlite_path, n, dir, sqlite, seed, day_from[n]);
        report_open(sqlite_path, n);
        have += 20;  // the appends
    }
    std::string fresh = dir + "/stations.sqlite";
    {
        SqliteStore s = SqliteStore::open_for_writing(fresh, false);
    }
    int each = smoke ? 2 : 20;
    std::printf("SQLite     32 stations at once: %.0f runs/s appended (%d runs each)\n",
                stations_rate([&] { return std::make_unique<SqliteStore>(SqliteStore::open_for_writing(fresh, false)); },
                              seed, 32, each),
                each);

    std::string state = dir + "/cluster.state";
    std::string script = kSource + "/scripts/pg-cluster.sh";
    if (pg && std::system(("'" + script + "' start '" + state + "' >/dev/null").c_str()) == 0 &&
        slurp(state).find("dir=") != std::string::npos) {
        std::map<std::string, std::string> s;
        std::stringstream in(slurp(state));
        std::string line;
        while (std::getline(in, line))
            if (line.find('=') != std::string::npos) s[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        std::string admin = "host=" + s["host"] + " port=" + s["port"] + " user=kiv password=" + s["password"];
        {
            pqxx::connection c(admin + " dbname=postgres");
            pqxx::nontransaction t(c);
            t.exec("CREATE DATABASE history");
            t.exec("CREATE DATABASE stations");
        }
        std::string uri = "postgresql://kiv:" + s["password"] + "@/history?host=" + s["host"];
        PgStore store = PgStore::open(uri);
        store.append(seed);
        have = 1;
        for (long n : sizes) {
            if (n > have) grow_pg(admin + " dbname=history", have + 1, n, items, measurements);
            have = std::max(have, n);
            measure("PostgreSQL", uri, n, dir, store, seed, day_from[n]);
            have += 20;
        }
        std::string stations_uri = "postgresql://kiv:" + s["password"] + "@/stations?host=" + s["host"];
        PgStore::open(stations_uri);
        std::printf("PostgreSQL 32 stations at once: %.0f runs/s appended (%d runs each)\n",
                    stations_rate([&] { return std::make_unique<PgStore>(PgStore::open(stations_uri)); }, seed, 32,
                                  smoke ? 2 : 50),
                    smoke ? 2 : 50);
        if (keep)
            std::printf("kept: the server of %s (%s)\n", state.c_str(), masked_target(uri).c_str());
        else
            std::system(("'" + script + "' stop '" + state + "' >/dev/null").c_str());
    } else {
        std::printf("PostgreSQL: not measured (%s)\n", pg ? "no server binaries" : "--no-pg");
    }
    if (keep)
        std::printf("kept: %s\n", dir.c_str());
    else
        std::system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
