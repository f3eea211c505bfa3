// A line under faults, on a PostgreSQL server of its own: stations of three machines (each
// machine one data folder, so one spool) run short plans in a loop while the server is stopped
// and started again, killed at once, stations are killed with SIGKILL in the middle of a run, and
// two syncs run at once on one spool. After a last sync the runs started, acknowledged (exit 0,
// the run id in the station's --report) and landed (the server's runs table) are reconciled by
// run id and by (station, serial, start time): none acknowledged is lost, none lands twice; a run
// of a killed station may be missing, never doubled. Its figures are printed as FIGURE lines.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <pqxx/pqxx>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kivhost_process.h"
#include "reliability.h"
#include "temp_files.h"

namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

const std::string kClusterScript = std::string(KIV_SOURCE_DIR) + "/scripts/pg-cluster.sh";

const char kPlan[] = R"(name = "line quick"
[[item]]
name = "acc board test"
subcmd = "pcba"
[item.params]
type = "acc"
delay = 20
x_min_limit = -0.5
x_max_limit = 0.5
y_min_limit = -0.5
y_max_limit = 0.5
z_min_limit = 9.3
z_max_limit = 10.3
[[item]]
name = "mag board test"
subcmd = "pcba"
[item.params]
type = "mag"
delay = 20
x_min_limit = -80.0
x_max_limit = 80.0
y_min_limit = -80.0
y_max_limit = 80.0
z_min_limit = -80.0
z_max_limit = -10.0
)";

constexpr int kMachines = 3, kStationsPerMachine = 2;
constexpr int kRunsPerStation = 250;  // at most; the phase also ends after kPhaseSeconds
constexpr double kPhaseSeconds = 40, kRunLimit = 60;

// kivhost with a data folder of its own (the machine's), its output in files; a pid to kill.
class Spawned {
  public:
    Spawned(const std::vector<std::string> &args, const std::string &data_home, const std::string &out,
            const std::string &err)
        : out_(out), err_(err) {
        std::vector<std::string> all{kKivhost};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            std::string kv = *e;
            if (kv.rfind("XDG_DATA_HOME=", 0) != 0 && kv.rfind("PGPASSWORD=", 0) != 0) env.push_back(kv);
        }
        env.push_back("XDG_DATA_HOME=" + data_home);
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (posix_spawn(&pid_, kKivhost.c_str(), &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&files);
    }
    pid_t pid() const { return pid_; }

    struct End {
        int exit_code = -1;  // -1: ended by a signal
        int signal = 0;
        bool hung = false;  // outlived its limit and was killed
        std::string out, err;
    };
    // `before_reap` runs once the process has ended but before its pid is given back, so that
    // a signal sent under the same lock never reaches another process.
    End wait(double limit, const std::function<void()> &before_reap = {}) {
        End e;
        auto give_up = SteadyClock::now() + std::chrono::duration<double>(limit);
        int status = 0;
        siginfo_t info{};
        while (pid_ > 0) {
            info.si_pid = 0;
            if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
                break;
            if (SteadyClock::now() > give_up) {
                kill(pid_, SIGKILL);
                e.hung = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (before_reap) before_reap();
        if (pid_ > 0) waitpid(pid_, &status, 0);
        if (pid_ <= 0) e.exit_code = 127;
        else if (WIFEXITED(status)) e.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
        e.out = slurp(out_);
        e.err = slurp(err_);
        return e;
    }

  private:
    pid_t pid_ = -1;
    std::string out_, err_;
};

struct Started {
    std::string station, serial, report;
    Spawned::End end;
    bool killed = false;  // the fault thread sent SIGKILL
    std::string uuid, started_at;  // from the report; empty when there is none
    bool acknowledged() const { return end.exit_code == 0 && !uuid.empty(); }
};

class LineFaults : public TempFiles {
  protected:
    void SetUp() override {
        TempFiles::SetUp();
        state_ = dir_ + "/cluster.state";
        cluster("start");
    }
    void TearDown() override {
        if (access(state_.c_str(), F_OK) == 0) cluster("stop");
        TempFiles::TearDown();
    }
    bool cluster(const std::string &command) {
        std::string line = "'" + kClusterScript + "' " + command + " '" + state_ + "' >/dev/null";
        int status = std::system(line.c_str());
        EXPECT_EQ(status, 0) << line;
        return status == 0;
    }
    std::map<std::string, std::string> state() {
        std::map<std::string, std::string> s;
        std::stringstream in(slurp(state_));
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) s[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return s;
    }
    std::string state_;
};

TEST_F(LineFaults, StationsKilledServerStoppedAndSyncsAtOnceLoseNoAcknowledgedRun) {
    std::map<std::string, std::string> s = state();
    if (s.count("skip")) {
        const char *ci = std::getenv("KIV_CI");
        if (ci && std::string(ci) == "1") FAIL() << s["skip"];
        GTEST_SKIP() << "PostgreSQL tests skipped: " << s["skip"];
    }
    const std::string conninfo = "host=" + s["host"] + " port=" + s["port"] + " user=" + s["user"] +
                                 " password=" + s["password"];
    {
        pqxx::connection c(conninfo + " dbname=postgres");
        pqxx::nontransaction(c).exec("CREATE DATABASE kiv_line");
    }
    const std::string pg = "postgresql://" + s["user"] + ":" + s["password"] + "@/kiv_line?host=" + s["host"] +
                           "&port=" + s["port"];
    const std::string plan = write("line.toml", kPlan);
    ASSERT_EQ(system(("mkdir -p '" + dir_ + "/reports' '" + dir_ + "/logs'").c_str()), 0);
    auto machine_home = [&](int m) { return dir_ + "/machine" + std::to_string(m); };

    std::atomic<int> files{0};
    auto spawn = [&](const std::vector<std::string> &args, int machine) {
        int n = ++files;
        std::string base = dir_ + "/logs/" + std::to_string(n);
        return Spawned(args, machine_home(machine), base + ".out", base + ".err");
    };

    // The stations: each publishes the pid of its running plan for the fault thread to kill.
    constexpr int kStations = kMachines * kStationsPerMachine;
    std::vector<std::atomic<pid_t>> running(kStations);
    std::vector<std::mutex> pid_lock(kStations);
    std::vector<std::atomic<bool>> kill_sent(kStations);
    std::vector<std::vector<Started>> started(kStations);
    std::atomic<bool> stop{false};
    auto phase_end = SteadyClock::now() + std::chrono::duration<double>(kPhaseSeconds);
    auto t0 = SteadyClock::now();
    std::vector<std::thread> stations;
    for (int k = 0; k < kStations; ++k) {
        running[k] = 0;
        kill_sent[k] = false;
        stations.emplace_back([&, k] {
            int machine = k / kStationsPerMachine;
            std::string station = "M" + std::to_string(machine) + "-ST" + std::to_string(k % kStationsPerMachine);
            for (int r = 0; r < kRunsPerStation && SteadyClock::now() < phase_end; ++r) {
                Started run;
                run.station = station;
                run.serial = station + "-" + std::to_string(r);
                run.report = dir_ + "/reports/" + run.serial + ".json";
                Spawned p = spawn({"plan", plan, "-q", "--db", pg, "--station", station, "--serial", run.serial,
                                   "--report", run.report},
                                  machine);
                {
                    std::lock_guard<std::mutex> hold(pid_lock[k]);
                    running[k] = p.pid();
                }
                run.end = p.wait(kRunLimit, [&] {
                    std::lock_guard<std::mutex> hold(pid_lock[k]);
                    running[k] = 0;
                });
                run.killed = kill_sent[k].exchange(false);
                if (access(run.report.c_str(), F_OK) == 0) {
                    try {
                        json id = json::parse(slurp(run.report)).at("identity");
                        if (id.value("run_uuid", json()).is_string()) run.uuid = id["run_uuid"];
                        run.started_at = id.value("started_at", "");
                    } catch (const std::exception &) {
                        // A report left half-written is a fault unless its station was killed.
                        run.uuid.clear();
                    }
                }
                started[k].push_back(std::move(run));
            }
        });
    }

    // The faults, in turn, about every second: the server stopped (fast) and started again, a
    // station killed, the server killed at once and started again, two syncs at once on one spool.
    std::map<std::string, int> faults;
    std::vector<std::string> sync_problems;
    std::thread faulting([&] {
        int turn = 0;
        auto pause = [&](double seconds) {
            auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
            while (SteadyClock::now() < until && SteadyClock::now() < phase_end && !stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        };
        auto kill_one = [&] {
            // The next station found in the middle of a plan.
            for (int tries = 0; tries < 200 && SteadyClock::now() < phase_end && !stop; ++tries) {
                int k = (turn + tries) % kStations;
                std::lock_guard<std::mutex> hold(pid_lock[k]);
                pid_t pid = running[k];
                if (pid > 0 && kill(pid, SIGKILL) == 0) {
                    kill_sent[k] = true;
                    ++faults["kill9"];
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        pause(2);
        while (SteadyClock::now() < phase_end && !stop) {
            switch (turn % 4) {
            case 0:
                if (cluster("halt")) ++faults["halt"];
                pause(1);
                cluster("resume");
                break;
            case 1: kill_one(); break;
            case 2:
                if (cluster("crash")) ++faults["crash"];
                pause(0.5);
                cluster("resume");
                break;
            case 3: {
                int machine = (turn / 4) % kMachines;
                Spawned a = spawn({"sync", "--db", pg}, machine);
                Spawned b = spawn({"sync", "--db", pg}, machine);
                for (Spawned *p : {&a, &b}) {
                    Spawned::End e = p->wait(kRunLimit);
                    // 0: all sent; 3: runs still waiting (the other sync holds them, or the
                    // server is away).
                    if (e.hung || (e.exit_code != 0 && e.exit_code != 3))
                        sync_problems.push_back("sync on machine " + std::to_string(machine) +
                                                (e.hung ? " hung" : ": exit " + std::to_string(e.exit_code)) + ": " +
                                                e.out + e.err);
                }
                ++faults["two_syncs"];
                break;
            }
            }
            ++turn;
            pause(1.0);
        }
    });
    for (std::thread &t : stations) t.join();
    double seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    stop = true;
    faulting.join();

    // The last sync of each machine, with the server up.
    for (int m = 0; m < kMachines; ++m) {
        Spawned::End e = spawn({"sync", "--db", pg}, m).wait(kRunLimit);
        EXPECT_FALSE(e.hung) << "the last sync of machine " << m << " hung";
        EXPECT_EQ(e.exit_code, 0) << "the last sync of machine " << m << ": " << e.out << e.err;
    }

    // Landed: the server's runs.
    struct Landed {
        std::string uuid, station, serial, started_at;
    };
    std::vector<Landed> landed;
    {
        pqxx::connection c(conninfo + " dbname=kiv_line");
        pqxx::nontransaction t(c);
        for (const pqxx::row &row :
             t.exec("SELECT uuid::text, station, serial, "
                    "to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM runs"))
            landed.push_back({row[0].as<std::string>(), row[1].as<std::string>(), row[2].as<std::string>(),
                              row[3].as<std::string>()});
    }
    std::map<std::string, int> by_uuid, by_key;
    for (const Landed &l : landed) {
        ++by_uuid[l.uuid];
        ++by_key[l.station + " " + l.serial + " " + l.started_at];
    }

    int runs = 0, acknowledged = 0, killed = 0, spooled = 0, raw_lines = 0, wordy = 0;
    std::vector<std::string> problems = sync_problems;
    std::set<std::string> serials;
    for (const std::vector<Started> &station : started) {
        for (const Started &r : station) {
            ++runs;
            serials.insert(r.serial);
            if (r.end.hung) problems.push_back(r.serial + ": the plan hung (killed after " + std::to_string(kRunLimit) + " s)");
            if (r.killed && r.end.signal == SIGKILL) {
                ++killed;
                continue;
            }
            if (contains(r.end.err, "the run waits in the spool")) {
                ++spooled;
                // A server shutting down while kivhost connects says so before the connection
                // exists, so libpq itself prints it (known, left open: docs/reliability.md).
                std::string err = r.end.err;
                bool raw = err.rfind("WARNING:  terminating connection due to ", 0) == 0 ||
                           err.rfind("FATAL:  terminating connection due to ", 0) == 0;
                if (raw && lines(err) == 2) {
                    err = err.substr(err.find('\n') + 1);
                    ++raw_lines;
                }
                // Known and left open (docs/reliability.md): a connection lost during the
                // commit is told by libpqxx's own lines too. Counted and shown, not failed.
                if (lines(err) != 1) {
                    if (++wordy == 1) printf("a spooled run told in more than one line (%s):\n%s", r.serial.c_str(), r.end.err.c_str());
                }
            }
            if (!r.acknowledged()) {
                problems.push_back(r.serial + ": not acknowledged, exit " + std::to_string(r.end.exit_code) +
                                   (r.uuid.empty() ? ", no run id in its report" : "") + ": " + r.end.err);
                continue;
            }
            ++acknowledged;
            std::string key = r.station + " " + r.serial + " " + r.started_at;
            if (by_uuid[r.uuid] != 1) problems.push_back(r.serial + " (" + r.uuid + ") acknowledged, landed " + std::to_string(by_uuid[r.uuid]) + " times");
            if (by_key[key] != 1) problems.push_back(key + " acknowledged, landed " + std::to_string(by_key[key]) + " times by station, serial and start");
        }
    }
    for (const auto &[uuid, n] : by_uuid)
        if (n > 1) problems.push_back("run " + uuid + " landed " + std::to_string(n) + " times");
    for (const auto &[key, n] : by_key)
        if (n > 1) problems.push_back(key + " landed " + std::to_string(n) + " times");
    for (const Landed &l : landed)
        if (!serials.count(l.serial)) problems.push_back("a run of serial " + l.serial + " landed that no station started");

    int fault_count = 0;
    for (const auto &[kind, n] : faults) fault_count += n;
    reltest::figure("line_fault_runs", std::to_string(runs));
    reltest::figure("line_fault_faults", std::to_string(fault_count));
    reltest::figure("line_fault_kills", std::to_string(faults["kill9"]));
    char rate[32];
    snprintf(rate, sizeof rate, "%.1f", runs / seconds);
    reltest::figure("line_fault_runs_per_s", rate);
    printf("%d runs started in %.1f s by %d stations on %d machines: %d acknowledged (%d through the spool), "
           "%d killed, %zu landed; faults: %d halts, %d crashes, %d kills, %d double syncs; %d lines of libpq's own, %d spooled runs told in more than one line\n",
           runs, seconds, kStations, kMachines, acknowledged, spooled, killed, landed.size(), faults["halt"],
           faults["crash"], faults["kill9"], faults["two_syncs"], raw_lines, wordy);

    EXPECT_TRUE(problems.empty()) << problems.size() << " problems, the first: " << problems.front();
    for (size_t k = 1; k < problems.size() && k < 10; ++k) ADD_FAILURE() << problems[k];
    EXPECT_GE(faults["kill9"], 1) << "no station was killed in the middle of a run";
    EXPECT_GE(faults["halt"] + faults["crash"], 2);
    EXPECT_GE(faults["two_syncs"], 1);
    // Every acknowledged run landed once; beyond them only runs of killed stations.
    EXPECT_GE(static_cast<int>(landed.size()), acknowledged);
    EXPECT_LE(static_cast<int>(landed.size()), acknowledged + killed);
}

}  // namespace
