// The simulated sensors HAL through its platform records: module and device, sensor list,
// switching, pacing of readings, signals and scripted faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "sim_fixture.h"

namespace simtest {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;

// Build has already loaded the module, opened the device and fetched the list, so this test only
// inspects the records it left behind. Any test that goes through Build therefore starts with one
// open already counted.
TEST_F(SimHal, ModuleAndDeviceCarryThePlatformTags) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    EXPECT_EQ(HARDWARE_MODULE_TAG, module_->common.tag);
    EXPECT_STREQ(SENSORS_HARDWARE_MODULE_ID, module_->common.id);
    EXPECT_NE(nullptr, module_->common.name);
    EXPECT_NE(nullptr, module_->common.author);

    EXPECT_EQ(HARDWARE_DEVICE_TAG, dev_->common.tag);
    // The device must point back at the very module record it was opened from, so addresses are
    // compared and not contents.
    EXPECT_EQ(&module_->common, dev_->common.module);
    EXPECT_NE(nullptr, dev_->common.close);
    EXPECT_NE(nullptr, dev_->activate);
    EXPECT_NE(nullptr, dev_->setDelay);
    EXPECT_NE(nullptr, dev_->poll);
    EXPECT_EQ(1u, sim::counters().opens);
}

TEST_F(SimHal, OpenRefusesOtherDeviceNames) {
    Build({});
    // The address is only a recognisable non-null value and is never dereferenced. Starting from
    // null would not reveal an open that refuses the name but still clears the caller's pointer.
    hw_device_t *device = reinterpret_cast<hw_device_t *>(&count_);  // must stay as it is
    EXPECT_EQ(-EINVAL, module_->common.methods->open(&module_->common, "batch", &device));
    EXPECT_EQ(reinterpret_cast<hw_device_t *>(&count_), device);
}

// Build asserts that open returns 0, so a test that scripts a failing open has to configure the
// simulator and load the module by hand. The attempt is counted although it fails.
TEST_F(SimHal, OpenFaultIsReturnedAndLeavesTheDeviceUntouched) {
    sim::Faults faults;
    faults.open_error = -ENODEV;
    sim::configure({Sensor(1, SENSOR_TYPE_ACCELEROMETER)}, faults);
    const sensors_module_t *module = LoadHal();
    ASSERT_NE(nullptr, module);
    hw_device_t *device = nullptr;
    EXPECT_EQ(-ENODEV,
              module->common.methods->open(&module->common, SENSORS_HARDWARE_POLL, &device));
    EXPECT_EQ(nullptr, device);
    EXPECT_EQ(1u, sim::counters().opens);
}

// Both calls report success, so a caller that looks only at the status or the count would go on to
// use a null pointer. The two out-pointers start non-null, which proves that the HAL overwrites
// them with null and does not merely leave them alone.
TEST_F(SimHal, FaultsThatSucceedButHandBackNothing) {
    sim::Faults faults;
    faults.open_no_device = true;
    faults.list_none = true;
    sim::configure({Sensor(1, SENSOR_TYPE_ACCELEROMETER), Sensor(2, SENSOR_TYPE_GYROSCOPE)}, faults);
    const sensors_module_t *module = LoadHal();
    ASSERT_NE(nullptr, module);
    hw_device_t *device = reinterpret_cast<hw_device_t *>(&count_);  // an earlier device
    EXPECT_EQ(0, module->common.methods->open(&module->common, SENSORS_HARDWARE_POLL, &device));
    EXPECT_EQ(nullptr, device);
    const sensor_t *list = reinterpret_cast<const sensor_t *>(&count_);  // an earlier list
    // The count still tells the truth, two sensors, while the array is missing; the two results
    // have to be checked separately.
    EXPECT_EQ(2, module->get_sensors_list(const_cast<sensors_module_t *>(module), &list));
    EXPECT_EQ(nullptr, list);
}

TEST_F(SimHal, SensorListDescribesTheConfiguredSensors) {
    // Handle 7 at index 1 keeps handle and list position apart, so code that mixes them up fails
    // here.
    sim::SimSensor mag = Sensor(7, SENSOR_TYPE_MAGNETIC_FIELD);
    mag.name = "sim magnetometer";
    mag.vendor = "Vorn";
    mag.max_range = 2000.0f;
    mag.resolution = 0.5f;
    Build({Sensor(3, SENSOR_TYPE_ACCELEROMETER), mag});

    ASSERT_EQ(2, count_);
    EXPECT_STREQ("sim sensor 3", list_[0].name);
    EXPECT_EQ(3, list_[0].handle);
    EXPECT_EQ(SENSOR_TYPE_ACCELEROMETER, list_[0].type);
    EXPECT_STREQ("sim magnetometer", list_[1].name);
    EXPECT_STREQ("Vorn", list_[1].vendor);
    // Neither Sensor() nor this test sets a version, so the 1 comes from the simulator itself.
    EXPECT_EQ(1, list_[1].version);
    EXPECT_EQ(7, list_[1].handle);
    EXPECT_EQ(SENSOR_TYPE_MAGNETIC_FIELD, list_[1].type);
    EXPECT_EQ(2000.0f, list_[1].maxRange);
    EXPECT_EQ(0.5f, list_[1].resolution);
    EXPECT_EQ(1u, sim::counters().list_calls);
}

TEST_F(SimHal, EmptyDeviceListsNoSensorsButAValidArray) {
    Build({});
    EXPECT_EQ(0, count_);
    // A device without sensors still hands out an array. A null list is what the list_none fault
    // produces, and the two cases must stay distinguishable.
    EXPECT_NE(nullptr, list_);
}

TEST_F(SimHal, ListCountFaultIsReturnedAndExtraEntriesAreBlank) {
    // Two sensors are configured, so 0 and -5 claim too few and 4 claims too many. Only the last
    // enters the inner loop, where entries 2 and 3 must be readable and blank. Build runs again in
    // each round because a fault applies from the configure call that carries it.
    for (int claimed : {0, -5, 4}) {
        sim::Faults faults;
        faults.list_count_set = true;
        faults.list_count = claimed;
        Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER), Sensor(2, SENSOR_TYPE_GYROSCOPE)}, faults);
        EXPECT_EQ(claimed, count_);
        for (int i = 2; i < claimed; ++i) {
            EXPECT_STREQ("", list_[i].name) << i;
            EXPECT_EQ(0, list_[i].type) << i;
            // A blank entry must not carry the handle of a configured sensor, or a caller walking
            // the inflated list would switch a real one.
            EXPECT_EQ(-EINVAL, dev_->activate(dev_, list_[i].handle, 0)) << i;
        }
    }
}

TEST_F(SimHal, ActivateSwitchesKnownSensorsAndRecordsEveryCall) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER), Sensor(2, SENSOR_TYPE_GYROSCOPE)});
    EXPECT_EQ(0, dev_->activate(dev_, 2, 1));
    EXPECT_TRUE(sim::is_enabled(2));
    EXPECT_FALSE(sim::is_enabled(1));
    EXPECT_EQ(-EINVAL, dev_->activate(dev_, 9, 1));
    EXPECT_EQ(0, dev_->activate(dev_, 2, 0));
    EXPECT_FALSE(sim::is_enabled(2));
    // The log holds requests and not successes: the refused call for handle 9 appears in its place
    // between the two accepted ones.
    EXPECT_THAT(sim::activate_calls(),
                ElementsAre(FieldsAre(2, 1), FieldsAre(9, 1), FieldsAre(2, 0)));
    EXPECT_EQ(3u, sim::counters().activate_calls);
}

TEST_F(SimHal, ActivateFaultReturnsTheErrnoAndKeepsTheState) {
    sim::Faults faults;
    faults.activate_fail_handle = 2;
    // This fault takes a positive errno and the HAL negates it, whereas open_error and
    // set_delay_error are given already negative and come back as they are.
    faults.activate_errno = EIO;
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER), Sensor(2, SENSOR_TYPE_GYROSCOPE)}, faults);
    EXPECT_EQ(-EIO, dev_->activate(dev_, 2, 1));
    EXPECT_FALSE(sim::is_enabled(2));
    EXPECT_EQ(0, dev_->activate(dev_, 1, 1));
    EXPECT_TRUE(sim::is_enabled(1));
    EXPECT_EQ(2u, sim::activate_calls().size());
}

TEST_F(SimHal, SetDelayStoresAndRecordsThePeriodExactly) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    // 5000 ms is 5,000,000,000 ns, above the 4,294,967,295 that an unsigned 32-bit value can hold,
    // so a narrowed period anywhere on the way would come back different.
    const int64_t five_seconds = 5000LL * kMs;  // beyond 32 bits
    EXPECT_EQ(0, dev_->setDelay(dev_, 1, five_seconds));
    EXPECT_EQ(five_seconds, sim::period_ns(1));
    // Without an advertised range even a negative period is stored as given; how it affects pacing
    // is a separate matter, tested further down.
    EXPECT_EQ(0, dev_->setDelay(dev_, 1, -3 * kMs));
    EXPECT_EQ(-3 * kMs, sim::period_ns(1));
    EXPECT_EQ(-EINVAL, dev_->setDelay(dev_, 4, kMs));
    EXPECT_THAT(sim::set_delay_calls(), ElementsAre(FieldsAre(1, five_seconds),
                                                    FieldsAre(1, -3 * kMs), FieldsAre(4, kMs)));
    EXPECT_EQ(3u, sim::counters().set_delay_calls);
}

TEST_F(SimHal, SetDelayClampsToTheAdvertisedRangeAndRecordsTheRequest) {
    sim::SimSensor ranged = Sensor(1, SENSOR_TYPE_ACCELEROMETER);
    // The range is given in microseconds while setDelay takes nanoseconds: 5000 us is 5 ms or 5 *
    // kMs, and 200000 us is 200 * kMs.
    ranged.min_delay_us = 5000;
    ranged.max_delay_us = 200000;
    Build({ranged, Sensor(2, SENSOR_TYPE_GYROSCOPE)});
    EXPECT_EQ(5000, list_[0].minDelay);
    EXPECT_EQ(200000, list_[0].maxDelay);
    EXPECT_EQ(0, list_[1].minDelay);  // none given: none advertised, nothing clamped
    EXPECT_EQ(0, list_[1].maxDelay);
    // About 2.1e15 ns, which fits in 64 bits; the multiplication has to be done in int64_t because
    // it would overflow an int.
    const int64_t huge = int64_t{INT32_MAX} * kMs;
    // Sensor 1 covers above, zero, negative and within its range, for example 0 raised to 5 ms and
    // 50 ms kept. Sensor 2 has no range, so both extremes pass through unchanged.
    struct { int handle; int64_t requested, taken; } cases[] = {
        {1, huge, 200 * kMs}, {1, 0, 5 * kMs}, {1, -3 * kMs, 5 * kMs}, {1, 50 * kMs, 50 * kMs},
        {2, huge, huge},      {2, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(0, dev_->setDelay(dev_, c.handle, c.requested));
        EXPECT_EQ(c.taken, sim::period_ns(c.handle)) << c.handle << " " << c.requested;
        // The log keeps what the caller asked for, so a test can tell a wrong request from one
        // that was clamped.
        EXPECT_EQ(c.requested, sim::set_delay_calls().back().period_ns);
    }
}

// Unlike the activate fault, which keeps the old state, this one changes the period despite the
// error. A caller cannot conclude from the failure that the earlier period still applies.
TEST_F(SimHal, SetDelayFaultIsReturnedButThePeriodIsTaken) {
    sim::Faults faults;
    faults.set_delay_error = -EPERM;
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)}, faults);
    EXPECT_EQ(-EPERM, dev_->setDelay(dev_, 1, 200 * kMs));
    EXPECT_EQ(200 * kMs, sim::period_ns(1));
}

TEST_F(SimHal, ReadingsArriveOncePerPeriod) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    const int64_t period = 20 * kMs;
    int64_t activated = Start(1, period);
    int64_t previous = 0;
    for (int i = 0; i < 10; ++i) {
        sensors_event_t e = Next();
        int64_t received = NowNs();
        // The comparison needs both times on one clock: NowNs reads CLOCK_MONOTONIC, and readings
        // must be stamped on it too.
        EXPECT_LE(e.timestamp, received);
        if (i == 0) {
            // Start takes its time just before activate, so this lower bound holds however long
            // the call itself takes.
            EXPECT_GE(e.timestamp, activated + period);
        } else {
            // The spacing is exact, without tolerance, because timestamps are due times one period
            // apart and not the moments at which poll happened to return.
            EXPECT_EQ(period, e.timestamp - previous) << i;
        }
        previous = e.timestamp;
    }
    // No reading is handed out before it is due.
    EXPECT_GE(NowNs() - activated, 10 * period);
}

TEST_F(SimHal, PeriodZeroDeliversWithoutWaiting) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    int64_t started = Start(1, 0);
    int64_t previous = 0;
    for (int i = 0; i < 1000; ++i) {
        sensors_event_t e = Next();
        // Equal timestamps are allowed here, since with period zero two readings may fall on the
        // same instant.
        ASSERT_GE(e.timestamp, previous);
        previous = e.timestamp;
    }
    // Far above any real cost, far below a wait per reading.
    EXPECT_LT(NowNs() - started, 1000 * 10 * kMs);
}

// Adding the raw period to each due time would move it back by one second per reading. The check
// on every timestamp catches that.
TEST_F(SimHal, NegativePeriodPacesLikeZero) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    Start(1, -1000 * kMs);
    int64_t previous = 0;
    for (int i = 0; i < 100; ++i) {
        sensors_event_t e = Next();
        ASSERT_GE(e.timestamp, previous) << "time ran backwards at reading " << i;
        previous = e.timestamp;
    }
}

TEST_F(SimHal, EarliestDueSensorReportsFirst) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER), Sensor(2, SENSOR_TYPE_GYROSCOPE)});
    // Sensor 1 is due at about 30, 60, 90 ms and so on, sensor 2 at about 50, 100, 150 ms. Merged
    // by due time, twelve readings reach about 240 ms and hold roughly eight of the first and four
    // of the second.
    Start(1, 30 * kMs);
    Start(2, 50 * kMs);
    int64_t previous = 0;
    // Indexed by handle, so slot 0 stays unused; the assertion on e.sensor below keeps the index
    // within the array. Zero means that no reading of that sensor has been seen yet, which leaves
    // its first one without a spacing check.
    int64_t last[3] = {0, 0, 0};
    std::set<int> seen;
    for (int i = 0; i < 12; ++i) {
        sensors_event_t e = Next();
        ASSERT_GE(e.timestamp, previous) << i;
        previous = e.timestamp;
        ASSERT_TRUE(e.sensor == 1 || e.sensor == 2);
        if (last[e.sensor] != 0) {
            EXPECT_EQ(e.sensor == 1 ? 30 * kMs : 50 * kMs, e.timestamp - last[e.sensor]);
        }
        last[e.sensor] = e.timestamp;
        seen.insert(e.sensor);
    }
    EXPECT_EQ(2u, seen.size());
}

TEST_F(SimHal, FasterPeriodTakesEffectAtOnce) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    int64_t activated = Start(1, 5000 * kMs);
    // The sensor is already waiting for a reading due after 5 s. If the new period applied only
    // after that one, Next would block for the 5 s and return a timestamp well past the 1 s bound.
    ASSERT_EQ(0, dev_->setDelay(dev_, 1, 10 * kMs));
    EXPECT_LT(Next().timestamp, activated + 1000 * kMs);
}

TEST_F(SimHal, PollerFarBehindLosesTheReadingsInBetween) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    Start(1, 10 * kMs);
    // Some 120 readings fall due during this sleep. Were they queued, the next two would be 10 ms
    // apart; the gap of over a second shows that the backlog is skipped.
    usleep(1200 * 1000);
    sensors_event_t first = Next();
    sensors_event_t second = Next();
    EXPECT_GT(second.timestamp - first.timestamp, 1000 * kMs);
}

TEST_F(SimHal, SwitchedOffSensorStopsReporting) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER), Sensor(2, SENSOR_TYPE_GYROSCOPE)});
    Start(1, 0);
    Start(2, 0);
    // With period zero both sensors would be due all the time, so twenty readings in a row from
    // sensor 2 leave little room for sensor 1 to be still running unnoticed.
    ASSERT_EQ(0, dev_->activate(dev_, 1, 0));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(2, Next().sensor);
}

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits or underscores, and the length of expected decides how many readings are
// taken.
struct SignalCase {
    const char *name;
    sim::Signal signal;
    std::vector<std::array<float, 3>> expected;  // the first readings, in order
};

// Fields that a kind does not use are passed empty. Noise is not among the parameters and keeps
// its default; the noise test sets it afterwards.
sim::Signal MakeSignal(sim::SignalKind kind, std::array<float, 3> value, std::array<float, 3> step,
                       std::vector<std::array<float, 3>> samples) {
    sim::Signal g;
    g.kind = kind;
    g.value = value;
    g.step = step;
    g.samples = std::move(samples);
    return g;
}

class SimSignal : public SimHal, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SimSignal, ReadingsFollowTheSignal) {
    const SignalCase &c = GetParam();
    Build({Sensor(5, SENSOR_TYPE_GYROSCOPE, c.signal)});
    Start(5, 0);
    for (size_t n = 0; n < c.expected.size(); ++n) {
        sensors_event_t e = Next();
        // The sensors HAL uses this field for the size of the event structure, not for a revision
        // number.
        EXPECT_EQ(static_cast<int32_t>(sizeof(sensors_event_t)), e.version);
        EXPECT_EQ(5, e.sensor);
        EXPECT_EQ(SENSOR_TYPE_GYROSCOPE, e.type);
        // The extra parentheses keep the commas inside the braces from being taken as separators
        // of macro arguments. Exact float comparison works because the values are either passed
        // through or, for the ramp, sums that a float represents exactly.
        EXPECT_THAT((std::array<float, 3>{e.data[0], e.data[1], e.data[2]}),
                    ::testing::ElementsAreArray(c.expected[n]))
            << "reading " << n;
    }
}

// Reading n of the ramp is value + n * step, so its second axis gives 10, 8, 6. The replay has two
// samples and is back at the first for reading 2. The empty replay carries a value of 7 to show
// that it is ignored and zero is read.
INSTANTIATE_TEST_SUITE_P(
    Signals, SimSignal,
    ::testing::Values(
        SignalCase{"Constant",
                   MakeSignal(sim::SignalKind::Constant, {0.5f, -9.8f, 3.0f}, {}, {}),
                   {{0.5f, -9.8f, 3.0f}, {0.5f, -9.8f, 3.0f}, {0.5f, -9.8f, 3.0f}}},
        SignalCase{"Ramp",
                   MakeSignal(sim::SignalKind::Ramp, {1.0f, 10.0f, 0.0f}, {0.5f, -2.0f, 0.0f}, {}),
                   {{1.0f, 10.0f, 0.0f}, {1.5f, 8.0f, 0.0f}, {2.0f, 6.0f, 0.0f}}},
        SignalCase{"ReplayWrapsAround",
                   MakeSignal(sim::SignalKind::Replay, {}, {},
                              {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}}),
                   {{1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}, {1.0f, 2.0f, 3.0f}}},
        SignalCase{"EmptyReplayReadsZero",
                   MakeSignal(sim::SignalKind::Replay, {7.0f, 7.0f, 7.0f}, {}, {}),
                   {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}}}),
    [](const ::testing::TestParamInfo<SignalCase> &info) { return info.param.name; });

TEST_F(SimHal, ReplayContinuesAcrossSwitchingOffAndOn) {
    Build({Sensor(5, SENSOR_TYPE_ACCELEROMETER,
                  MakeSignal(sim::SignalKind::Replay, {}, {}, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}))});
    // The place in the replay belongs to the sensor and not to one activation: the first run uses
    // up sample 1, so the second begins at sample 2. Only a new configure starts it over.
    Start(5, 0);
    EXPECT_EQ(1.0f, Next().data[0]);
    ASSERT_EQ(0, dev_->activate(dev_, 5, 0));
    Start(5, 0);
    EXPECT_EQ(2.0f, Next().data[0]);
}

TEST_F(SimHal, NoiseIsGaussianAroundTheValueAndRepeatable) {
    sim::Signal noisy = MakeSignal(sim::SignalKind::Constant, {0.0f, 9.8f, -1.0f}, {}, {});
    noisy.noise = 0.5f;
    // With deviation 0.5 the mean of 4000 readings has a standard error of about 0.5 / 63 = 0.008,
    // so the tolerance of 0.05 leaves ample room while still catching a wrong centre or scale.
    const int n = 4000;
    std::vector<std::array<float, 3>> first;
    for (int run = 0; run < 2; ++run) {
        Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER, noisy)});
        Start(1, 0);
        double sum[3] = {0, 0, 0}, squares[3] = {0, 0, 0};
        for (int i = 0; i < n; ++i) {
            sensors_event_t e = Next();
            // Run 0 keeps its first 20 readings and run 1 must repeat them bit for bit, which
            // requires Build to restart the noise sequence as well.
            if (run == 0 && i < 20) first.push_back({e.data[0], e.data[1], e.data[2]});
            if (run == 1 && i < 20) {
                EXPECT_EQ(first[i][0], e.data[0]) << i;
                EXPECT_EQ(first[i][2], e.data[2]) << i;
            }
            for (int a = 0; a < 3; ++a) {
                sum[a] += e.data[a];
                squares[a] += static_cast<double>(e.data[a]) * e.data[a];
            }
        }
        for (int a = 0; a < 3; ++a) {
            double mean = sum[a] / n;
            // Deviation from running sums: the mean of the squares less the square of the mean.
            // The sums are doubles so that rounding over thousands of readings stays far below the
            // tolerance.
            double sd = std::sqrt(squares[a] / n - mean * mean);
            EXPECT_NEAR(noisy.value[a], mean, 0.05) << "axis " << a;
            EXPECT_NEAR(0.5, sd, 0.05) << "axis " << a;
        }
    }
    // The axes carry different noise.
    EXPECT_NE(first[0][0] - noisy.value[0], first[0][1] - noisy.value[1]);
}

TEST_F(SimHal, PollFaultFailsTheFirstPollsWithoutAnEvent) {
    // A failing poll may return an error or 0, which means no events and no error. A caller has to
    // cope with both, and neither may touch the record.
    for (int result : {-EIO, 0}) {
        sim::Faults faults;
        faults.poll_fail_times = 3;
        faults.poll_fail_result = result;
        Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)}, faults);
        Start(1, 0);
        for (int i = 0; i < 3; ++i) {
            sensors_event_t e;
            // The pattern makes any write visible: type is a 32-bit field, so untouched it reads
            // as four bytes of 0x5a.
            std::memset(&e, 0x5a, sizeof e);
            EXPECT_EQ(result, dev_->poll(dev_, &e, 1));
            EXPECT_EQ(0x5a5a5a5a, e.type) << "the record was written";
        }
        EXPECT_EQ(1, Next().sensor);
        // Three failed polls and one good one make four calls but a single event.
        EXPECT_EQ(4u, sim::counters().poll_calls);
        EXPECT_EQ(1u, sim::counters().events);
    }
}

TEST_F(SimHal, PollWithoutRoomForAnEventIsRefused) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    Start(1, 0);
    sensors_event_t e{};
    EXPECT_EQ(-EINVAL, dev_->poll(dev_, &e, 0));
    EXPECT_EQ(-EINVAL, dev_->poll(dev_, nullptr, 1));
    EXPECT_EQ(0u, sim::counters().events);
    sensors_event_t two[2] = {};
    // There is room for two and period zero makes readings plentiful, yet one call delivers one
    // event.
    EXPECT_EQ(1, dev_->poll(dev_, two, 2));
}

TEST_F(SimHal, ForeignEventsComeBetweenRealOnes) {
    sim::Faults faults;
    faults.foreign_type = SENSOR_TYPE_LIGHT;
    faults.foreign_every = 2;
    // The real readings carry ones so that the zeros of a foreign event cannot be mistaken for
    // sensor data.
    sim::Signal ones = MakeSignal(sim::SignalKind::Constant, {1, 1, 1}, {}, {});
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER, ones)}, faults);
    Start(1, 0);
    std::vector<int> types;
    for (int i = 0; i < 9; ++i) {
        sensors_event_t e = Next();
        types.push_back(e.type);
        if (e.type == SENSOR_TYPE_LIGHT) {
            EXPECT_EQ(-1, e.sensor);
            EXPECT_EQ(0.0f, e.data[0]);
            EXPECT_EQ(0.0f, e.data[2]);
        }
    }
    const int a = SENSOR_TYPE_ACCELEROMETER, l = SENSOR_TYPE_LIGHT;
    // One foreign event follows every two real ones, so nine polls make three groups of three.
    // Foreign events count as delivered, hence nine in the counter as well.
    EXPECT_THAT(types, ElementsAre(a, a, l, a, a, l, a, a, l));
    EXPECT_EQ(9u, sim::counters().events);
}

TEST_F(SimHal, ConfigureStartsFromAFreshDevice) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    Start(1, 0);
    Next();
    // No device is opened after this call; the state is read through the sim:: functions alone, so
    // that the zero counters below are not disturbed by a new Build.
    sim::configure({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    EXPECT_FALSE(sim::is_enabled(1));
    EXPECT_EQ(0, sim::period_ns(1));
    EXPECT_TRUE(sim::activate_calls().empty());
    EXPECT_TRUE(sim::set_delay_calls().empty());
    sim::Counters c = sim::counters();
    EXPECT_EQ(0u, c.opens + c.list_calls + c.activate_calls);
    EXPECT_EQ(0u, c.set_delay_calls + c.poll_calls + c.events);
}

}  // namespace
}  // namespace simtest

namespace simtest {

// A finger over the proximity sensor: the sensor switches to an alternative signal while it
// runs, and back; an unknown handle or choice changes nothing.
TEST_F(SimHal, SelectSignalSwitchesBetweenOwnAndAlternativeSignals) {
    sim::SimSensor proximity = Sensor(8, SENSOR_TYPE_PROXIMITY);
    proximity.signal.value = {5.0f, 0.0f, 0.0f};
    sim::Signal covered;
    covered.value = {0.0f, 0.0f, 0.0f};
    // Choice 0 is the sensor's own signal and alternatives count from 1, so with this single entry
    // the valid choices are 0 and 1.
    proximity.alternatives = {covered};
    Build({proximity});
    Start(8, 1 * kMs);
    EXPECT_EQ(5.0f, Next().data[0]);
    EXPECT_TRUE(sim::select_signal(8, 1));
    // The change must show in the very next reading, so no value may be computed ahead of the poll
    // that delivers it.
    EXPECT_EQ(0.0f, Next().data[0]);
    EXPECT_FALSE(sim::select_signal(8, 2));
    // Choice 0 would be valid for an existing sensor, so the refusal is due to the handle alone.
    // The reading that follows confirms that sensor 8 is still on its alternative.
    EXPECT_FALSE(sim::select_signal(9, 0));
    EXPECT_EQ(0.0f, Next().data[0]);
    EXPECT_TRUE(sim::select_signal(8, 0));
    EXPECT_EQ(5.0f, Next().data[0]);
}

}  // namespace simtest
