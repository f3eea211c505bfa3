// Benchmarks of kiv_sensor.so loaded as the host loads it, against the simulated device:
// streaming throughput beside its host-and-device-only limit, heap allocations, latency from
// the event's time to the callback, the cost of a frame, and growth with the sensor list.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <kiv_stub.h>

#include "alloc_hook.h"
#include "bench_support.h"

namespace {

using bench::Module;

bool smoke = false;  // CI: prove each benchmark runs, with short windows

int64_t window_ms(int64_t full) { return smoke ? std::min<int64_t>(full, 200) : full; }

struct Window {
    uint64_t readings;
    uint64_t allocations;
    double seconds;
};

// Readings and allocations over a window of a stream that already runs.
Window measure(int64_t ms) {
    uint64_t r0 = bench::result_count().load();
    uint64_t a0 = bench::allocations();
    int64_t t0 = bench::now_ns();
    bench::count_allocations(true);
    bench::sleep_ms(ms);
    bench::count_allocations(false);
    int64_t t1 = bench::now_ns();
    return {bench::result_count().load() - r0, bench::allocations() - a0, (t1 - t0) * 1e-9};
}

Window measure_baseline(int64_t ms) {
    bench::BaselineStream baseline(0);
    bench::sleep_ms(20);  // past the thread's start
    Window w = measure(ms);
    baseline.stop();
    return w;
}

// 1 and 2: the module's stream at period 0 against the same device, text, log line and
// callback without the module; the limit is measured before and after, in this run.
void StreamThroughput(benchmark::State &state) {
    Module &module = Module::get();
    bench::use_device({bench::magnetometer(false)});
    int64_t ms = window_ms(2000);
    for (auto _ : state) {
        Window before = measure_baseline(ms);
        if (bench::start_stream(0) != 0) {
            state.SkipWithError("kiv start failed");
            break;
        }
        bench::sleep_ms(20);
        Window stream = measure(ms);
        module.stop();
        Window after = measure_baseline(ms);

        double rate = stream.readings / stream.seconds;
        double limit = (before.readings + after.readings) / (before.seconds + after.seconds);
        state.SetIterationTime(stream.seconds);
        state.counters["readings_per_s"] = rate;
        state.counters["limit_readings_per_s"] = limit;
        state.counters["ratio_to_limit"] = rate / limit;
        state.counters["allocs_per_reading"] =
            stream.readings ? double(stream.allocations) / stream.readings : -1.0;
        state.counters["limit_allocs_per_reading"] =
            double(before.allocations + after.allocations) / (before.readings + after.readings);
        state.counters["readings"] = double(stream.readings);
    }
}
BENCHMARK(StreamThroughput)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// 3: from each reading's timestamp to its callback. The Ramp signal makes reading n carry
// x = n, and the device times reading n at start + n * period, so the arrival record alone
// tells latency, loss and order; it is read after the stream has ended.
struct Latency {
    uint64_t readings = 0, lost = 0, reordered = 0;
    double min_us = -1, p50_us = -1, p99_us = -1, max_us = -1;
};

// start_bound: a time no earlier than the first reading's due time; no reading can arrive
// before its due time, which bounds the start from the other side.
Latency analyse(const std::vector<bench::Arrival> &arrivals, uint64_t got, int64_t start_bound,
                int64_t period) {
    std::vector<int64_t> index(got);
    for (uint64_t i = 0; i < got; i++) {
        float x = -1;
        sscanf(arrivals[i].head, "Mag\nx = %f", &x);
        index[i] = std::llround(x);
    }
    int64_t start = start_bound;
    for (uint64_t i = 0; i < got; i++) start = std::min(start, arrivals[i].at_ns - index[i] * period);
    Latency out;
    out.readings = got;
    std::vector<double> latency_us;
    int64_t highest = -1;
    for (uint64_t i = 0; i < got; i++) {
        latency_us.push_back((arrivals[i].at_ns - (start + index[i] * period)) * 1e-3);
        if (index[i] <= highest) out.reordered++;
        highest = std::max(highest, index[i]);
    }
    std::vector<int64_t> seen(index);
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    out.lost = highest < 0 ? 0 : uint64_t(highest + 1) - seen.size();
    std::sort(latency_us.begin(), latency_us.end());
    if (!latency_us.empty()) {
        out.min_us = latency_us.front();
        out.p50_us = latency_us[size_t(0.50 * (latency_us.size() - 1))];
        out.p99_us = latency_us[size_t(0.99 * (latency_us.size() - 1))];
        out.max_us = latency_us.back();
    }
    return out;
}

void StreamLatency(benchmark::State &state) {
    Module &module = Module::get();
    const int delay_ms = static_cast<int>(state.range(0));
    const int64_t period = int64_t(delay_ms) * 1000000;
    int64_t ms = window_ms(3000);
    std::vector<bench::Arrival> arrivals(size_t(ms / delay_ms) * 2 + 1000);

    for (auto _ : state) {
        // The limit: the same device at the same period, read without the module.
        bench::use_device({bench::magnetometer(true)});
        bench::record_arrivals(arrivals.data(), arrivals.size());
        bench::BaselineStream baseline(period);
        bench::sleep_ms(ms);
        baseline.stop();
        Latency limit = analyse(arrivals, bench::arrivals_recorded(), baseline.on_at() + period, period);

        bench::use_device({bench::magnetometer(true)});
        static std::atomic<int64_t> enabled_at{0};
        enabled_at.store(0);
        kiv_stub::set_log_listener([](const kiv_stub::LogLine &line) {
            if (line.step == "sensor_enable" && line.text.find("enable success") != std::string::npos) {
                enabled_at.store(bench::now_ns());
            }
        });
        bench::record_arrivals(arrivals.data(), arrivals.size());
        int r = bench::start_stream(delay_ms);
        kiv_stub::set_log_listener(nullptr);
        if (r != 0) {
            state.SkipWithError("kiv start failed");
            break;
        }
        bench::sleep_ms(ms);
        module.stop();
        Latency got = analyse(arrivals, bench::arrivals_recorded(), enabled_at.load() + period, period);
        bench::record_arrivals(nullptr, 0);

        state.SetIterationTime(ms * 1e-3);
        state.counters["readings"] = double(got.readings);
        state.counters["min_us"] = got.min_us;
        state.counters["p50_us"] = got.p50_us;
        state.counters["p99_us"] = got.p99_us;
        state.counters["max_us"] = got.max_us;
        state.counters["lost"] = double(got.lost);
        state.counters["reordered"] = double(got.reordered);
        state.counters["limit_min_us"] = limit.min_us;
        state.counters["limit_p50_us"] = limit.p50_us;
        state.counters["limit_p99_us"] = limit.p99_us;
        state.counters["limit_lost"] = double(limit.lost);
    }
}
BENCHMARK(StreamLatency)->Arg(5)->Arg(1)->ArgName("delay_ms")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

kiv_params_t board_params() {
    return {{"type", "mag"},          {"module", "bench"},      {"delay", "0"},
            {"x_min_limit", "-5000"}, {"x_max_limit", "5000"},  {"y_min_limit", "-5000"},
            {"y_max_limit", "5000"},  {"z_min_limit", "-5000"}, {"z_max_limit", "5000"}};
}

int current_list = -1;
void use_list(int count) {
    if (count == current_list) return;
    bench::use_device(bench::sensor_list(count));
    current_list = count;
}

// 4: a frame once the sensors are up: an unknown sub-command does only the frame's work.
void UnknownSubcommand(benchmark::State &state) {
    use_list(7);
    kiv_params_t none;
    for (auto _ : state) benchmark::DoNotOptimize(Module::get().run("bench-unknown", none));
}
BENCHMARK(UnknownSubcommand)->Unit(benchmark::kMicrosecond);

// 4 and 5: a board test at period 0 whose first reading passes, including its reader thread;
// the magnetometer is last in a list of range(0) sensors.
void BoardTest(benchmark::State &state) {
    use_list(static_cast<int>(state.range(0)));
    kiv_params_t params = board_params();
    uint64_t a0 = bench::allocations();
    bench::count_allocations(true);
    int failures = 0;
    for (auto _ : state) failures += Module::get().run("pcba", params) != 0;
    bench::count_allocations(false);
    if (failures != 0) state.SkipWithError("board test failed");
    state.counters["allocs_per_call"] =
        benchmark::Counter(double(bench::allocations() - a0), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BoardTest)->ArgName("sensors")->Arg(1)->Arg(16)->Arg(256)->Arg(4096)
    ->Unit(benchmark::kMicrosecond);

// 5: the bring-up sweeps and logs every sensor.
void BringUp(benchmark::State &state) {
    use_list(static_cast<int>(state.range(0)));
    for (auto _ : state) Module::get().bring_up();
    state.counters["time_per_sensor"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BringUp)->ArgName("sensors")->Arg(1)->Arg(16)->Arg(256)->Arg(4096)
    ->Unit(benchmark::kMicrosecond);

// 5: module_stop with no stream: its switch-off searches the list for the last sensor.
void SwitchOff(benchmark::State &state) {
    use_list(static_cast<int>(state.range(0)));
    kiv_params_t params = board_params();
    Module::get().run("pcba", params);  // makes the magnetometer the current sensor
    for (auto _ : state) Module::get().stop();
}
BENCHMARK(SwitchOff)->ArgName("sensors")->Arg(1)->Arg(16)->Arg(256)->Arg(4096)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    argv[argc] = nullptr;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Module::get();
    benchmark::AddCustomContext("smoke", smoke ? "yes" : "no");
    benchmark::RunSpecifiedBenchmarks();
    Module::get().stop();
    benchmark::Shutdown();
    return 0;
}
