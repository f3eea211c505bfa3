// A fixed streaming workload for instruction counting under callgrind: streams about N readings
// at period 0 through the module's worker ("module") or the host-and-device-only loop
// ("baseline"), then prints how many were delivered. Two runs of different N, differenced, give
// the instructions of one reading without the fixed costs of loading and the 1 s start.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bench_support.h"

int main(int argc, char **argv) {
    if (argc != 3 || (strcmp(argv[1], "module") != 0 && strcmp(argv[1], "baseline") != 0)) {
        fprintf(stderr, "usage: %s module|baseline READINGS\n", argv[0]);
        return 2;
    }
    const uint64_t wanted = strtoull(argv[2], nullptr, 10);
    bench::Module &module = bench::Module::get();
    bench::use_device({bench::magnetometer(false)});

    uint64_t delivered = 0;
    if (strcmp(argv[1], "baseline") == 0) {
        // On this thread, so that exactly `wanted` readings are taken.
        bench::baseline_sensor(true);
        while (delivered < wanted) delivered += bench::baseline_reading(module.kiv());
        bench::baseline_sensor(false);
    } else {
        if (bench::start_stream(0) != 0) {
            fprintf(stderr, "kiv start failed\n");
            return 1;
        }
        while (bench::result_count().load() < wanted) bench::sleep_ms(1);
        module.stop();  // the worker has ended when this returns: the count is final
        delivered = bench::result_count().load();
    }
    printf("readings=%llu\n", static_cast<unsigned long long>(delivered));
    return 0;
}
