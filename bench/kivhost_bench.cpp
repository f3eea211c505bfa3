// kivhost against the module it hosts, in one run: the module's own streaming rate into a
// counting callback, the rate kivhost's host and session take the same stream at (in this
// process, with the heap allocations per reading on the callback's side counted), and the rate
// of the kivhost program itself. kivhost_bench [--smoke] [--kivhost PATH]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <kiv_stub.h>

#include <string>

#include "alloc_hook.h"
#include "bench_support.h"
#include "common/console.h"
#include "run/module_host.h"
#include "run/session.h"

namespace {

struct Rate {
    double readings_per_s;
    uint64_t readings;
};

Rate module_alone(int64_t ms) {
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
    bench::sleep_ms(ms);
    uint64_t r1 = bench::result_count().load();
    int64_t t1 = bench::now_ns();
    bench::Module::get().stop();
    return {double(r1 - r0) / ((t1 - t0) * 1e-9), r1 - r0};
}

struct HostRun {
    double readings_per_s;
    uint64_t readings;
    double allocations_per_reading;
};

// kivhost's Host and Session streaming the same device, quiet; allocations are counted between
// the first and the last progress call, when the stream runs and nothing else happens.
HostRun through_host(double seconds) {
    kivhost::prepare_process();  // again: it also installs kivhost's log sink
    kivhost::Console console;
    kivhost::Host host(bench::Module::get().kiv());
    kivhost::OutputOptions output;
    output.quiet = true;
    kivhost::Session session(host, console, output);
    kivhost::TestItem item;
    item.name = item.subcmd = "kiv";
    item.params = {{"delay", "0"}, {"type", "mag"}};
    item.seconds = seconds;
    uint64_t first_allocs = 0, first_readings = 0, last_allocs = 0, last_readings = 0;
    bool counting = false;
    kivhost::ItemRun record = session.run(item, [&](const kivhost::ItemRun &, uint64_t readings) {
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
    if (!record.stream || !record.stream->rate_hz) {
        fprintf(stderr, "kivhost_bench: the stream through the host gave no rate\n");
        exit(1);
    }
    double per_reading = last_readings > first_readings
                             ? double(last_allocs - first_allocs) / double(last_readings - first_readings)
                             : -1;
    return {*record.stream->rate_hz, record.stream->readings, per_reading};
}

// The kivhost program, quiet, on a profile of the same magnetometer; its "rate:" line.
double program_rate(const std::string &kivhost, double seconds) {
    char profile[] = "/tmp/kivhost-bench-XXXXXX";
    int fd = mkstemp(profile);
    if (fd < 0) return -1;
    const char text[] = "[[sensor]]\nname = \"AK09918 Magnetometer\"\nvendor = \"Vorn\"\nhandle = 3\n"
                        "type = 2\nrange = 4900\nresolution = 0.15\nsignal = { value = [20, -5, -40] }\n";
    ssize_t ignored = write(fd, text, sizeof text - 1);
    (void)ignored;
    close(fd);
    std::string command = "'" + kivhost + "' run kiv type=mag delay=0 -q --seconds " +
                          std::to_string(seconds) + " --device " + profile;
    FILE *out = popen(command.c_str(), "r");
    double rate = -1;
    char line[512];
    while (out && fgets(line, sizeof line, out))
        if (const char *at = strstr(line, "rate: ")) rate = atof(at + 6);
    if (out) pclose(out);
    unlink(profile);
    return rate;
}

}  // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    std::string kivhost = KIVHOST_PATH;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--smoke") == 0) smoke = true;
        else if (strcmp(argv[i], "--kivhost") == 0 && i + 1 < argc) kivhost = argv[++i];
    }
    int64_t window = smoke ? 200 : 2000;
    double seconds = smoke ? 0.5 : 3.0;

    bench::Module::get();
    bench::use_device({bench::magnetometer(false)});
    Rate before = module_alone(window);
    HostRun host = through_host(seconds);
    Rate after = module_alone(window);
    double program = program_rate(kivhost, seconds);
    double module_rate = (before.readings_per_s + after.readings_per_s) / 2;

    printf("module alone, readings/s:        %.0f (before %.0f, after %.0f)\n", module_rate,
           before.readings_per_s, after.readings_per_s);
    printf("kivhost's host, readings/s:      %.0f (%llu readings), ratio %.2f\n", host.readings_per_s,
           static_cast<unsigned long long>(host.readings), host.readings_per_s / module_rate);
    if (host.allocations_per_reading >= 0)
        printf("heap allocations per reading:    %.4f\n", host.allocations_per_reading);
    else
        printf("heap allocations per reading:    not measured (the window was too short)\n");
    printf("kivhost program -q, readings/s:  %.0f, ratio %.2f\n", program, program / module_rate);
    return 0;
}
