// A fixed streaming workload for instruction counting under callgrind: streams about N readings
// at period 0 through the module's worker into a counting callback ("module"), through the
// host-and-device-only loop ("baseline"), or through kivhost's own host and session, quiet as
// `kivhost run -q` streams ("kivhost"; "kivhost-log" adds a station log, "kivhost-record" a
// record, both into files under TMPDIR that are removed again), then prints how many readings
// were delivered. Two runs of different N, differenced, give the instructions of one reading
// without the fixed costs of loading and the 1 s start.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench_support.h"

#ifdef KIV_PROBE_KIVHOST
#include "common/console.h"
#include "run/module_host.h"
#include "run/session.h"
#include "run/station_log.h"
#include "run/stream_collector.h"
#endif

namespace {

#ifdef KIV_PROBE_KIVHOST
// kivhost's host and session take the stream until `wanted` readings have arrived; a thread of
// the probe then stops it as a user's Ctrl-C would (the main thread's wait loop sees it).
uint64_t through_kivhost(uint64_t wanted, bool log_file, bool record) {
    kivhost::prepare_process();
    const char *tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kiv-probe-" + std::to_string(getpid());
    kivhost::Console console;
    kivhost::Host host(bench::Module::get().kiv());
    kivhost::OutputOptions output;
    output.quiet = true;
    std::optional<kivhost::LogFile> station;
    if (log_file) {
        station.emplace(base + ".log");
        kivhost::EventStore::get().set_log_file(&*station);
    }
    kivhost::Session session(host, kivhost::ModuleSinks::process(), console, output);
    kivhost::TestItem item;
    item.name = item.subcmd = "kiv";
    item.params = {{"delay", "0"}, {"type", "mag"}};
    item.seconds = 3600;
    if (record) item.record = base + ".csv";

    sigset_t stop_signals, old;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &old);
    std::thread watcher([wanted] {
        while (kivhost::StreamCollector::get().readings() < wanted) bench::sleep_ms(1);
        kill(getpid(), SIGTERM);
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    kivhost::ItemRun done(item);
    session.run(done);
    watcher.join();
    if (station) {
        kivhost::EventStore::get().set_log_file(nullptr);
        std::string error = station->close();
        if (!error.empty()) fprintf(stderr, "%s\n", error.c_str());
        unlink((base + ".log").c_str());
    }
    if (record) unlink(item.record->c_str());
    return done.stream ? done.stream->readings : 0;
}
#endif

}  // namespace

int main(int argc, char **argv) {
    const char *modes[] = {"module", "baseline",
#ifdef KIV_PROBE_KIVHOST
                           "kivhost", "kivhost-log", "kivhost-record",
#endif
    };
    bool known = false;
    for (const char *m : modes) known = known || (argc == 3 && strcmp(argv[1], m) == 0);
    if (!known) {
        fprintf(stderr, "usage: %s MODE READINGS; MODE is one of", argv[0]);
        for (const char *m : modes) fprintf(stderr, " %s", m);
        fprintf(stderr, "\n");
        return 2;
    }
    const std::string mode = argv[1];
    const uint64_t wanted = strtoull(argv[2], nullptr, 10);
    bench::Module &module = bench::Module::get();
    bench::use_device({bench::magnetometer(false)});

    uint64_t delivered = 0;
    if (mode == "baseline") {
        // On this thread, so that exactly `wanted` readings are taken.
        bench::baseline_sensor(true);
        while (delivered < wanted) delivered += bench::baseline_reading(module.kiv());
        bench::baseline_sensor(false);
    } else if (mode == "module") {
        if (bench::start_stream(0) != 0) {
            fprintf(stderr, "kiv start failed\n");
            return 1;
        }
        while (bench::result_count().load() < wanted) bench::sleep_ms(1);
        module.stop();  // the worker has ended when this returns: the count is final
        delivered = bench::result_count().load();
    } else {
#ifdef KIV_PROBE_KIVHOST
        delivered = through_kivhost(wanted, mode == "kivhost-log", mode == "kivhost-record");
#endif
    }
    printf("readings=%llu\n", static_cast<unsigned long long>(delivered));
    return 0;
}
