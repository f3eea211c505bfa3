// The simulated HAL as an Android 8 phone's: the version-1 poll device (batch, flush, data
// injection), the entries a profile may leave null, and the events a real stream carries
// between the readings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "sim_fixture.h"

namespace simtest {
namespace {

using ::testing::ElementsAre;

// Passed to set_operation_mode to let inject_sensor_data through; 0 switches that off again.
constexpr unsigned kDataInjectionMode = 1;

// Changes the version alone and leaves the other profile settings at their defaults.
sim::Hal Version(sim::HalVersion version) {
    sim::Hal hal;
    hal.version = version;
    return hal;
}

// The flush and inject flags say whether that entry of the device record is non-null at this
// version; 1.3 has flush but no injection, for example.
struct VersionRow {
    sim::HalVersion version;
    uint32_t device_version;
    bool flush;
    bool inject;
};

class SimVersion : public SimHal, public ::testing::WithParamInterface<VersionRow> {};

// The device version is checked twice, against the literal in the row and against
// device_api_version, so an error shared by the HAL and that helper still shows. The module's own
// API version stays the same whatever the device version is.
TEST_P(SimVersion, DeviceCarriesItsVersionAndTheEntriesOfIt) {
    const VersionRow &row = GetParam();
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)}, {}, Version(row.version));
    EXPECT_EQ(row.device_version, dev_->common.version);
    EXPECT_EQ(row.device_version, sim::device_api_version(row.version));
    EXPECT_EQ(SENSORS_MODULE_API_VERSION_0_1, module_->common.module_api_version);
    EXPECT_NE(nullptr, dev_->activate);
    EXPECT_NE(nullptr, dev_->setDelay);
    EXPECT_NE(nullptr, dev_->poll);
    // Has to come before any use of dev1_, which Build leaves null for this version.
    if (row.version == sim::HalVersion::V0_1) {
        EXPECT_LT(dev_->common.version, static_cast<uint32_t>(SENSORS_DEVICE_API_VERSION_1_0));
        return;  // the legacy record ends after poll
    }
    EXPECT_NE(nullptr, dev1_->batch);
    EXPECT_EQ(row.flush, dev1_->flush != nullptr);
    EXPECT_EQ(row.inject, dev1_->inject_sensor_data != nullptr);
    EXPECT_EQ(nullptr, dev1_->register_direct_channel);
    EXPECT_EQ(nullptr, dev1_->config_direct_report);
    // Starts from a value that differs from the rows reaching this point, so a parser that
    // returned true without storing its result would fail.
    sim::HalVersion parsed = sim::HalVersion::V0_1;
    EXPECT_TRUE(sim::parse_hal_version(sim::hal_version_text(row.version), &parsed));
    EXPECT_EQ(row.version, parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SimVersion,
    ::testing::Values(VersionRow{sim::HalVersion::V0_1, 0x10001, false, false},
                      VersionRow{sim::HalVersion::V1_0, 0x1000001, false, false},
                      VersionRow{sim::HalVersion::V1_3, 0x1030001, true, false},
                      VersionRow{sim::HalVersion::V1_4, 0x1040001, true, true}),
    [](const auto &info) {
        // Turns "1.3" into "V1_3", since GoogleTest accepts only letters, digits and underscores
        // in a parameter name. It relies on one digit on each side of the dot.
        std::string name = sim::hal_version_text(info.param.version);
        return "V" + name.substr(0, 1) + "_" + name.substr(2);
    });

// Each false flag nulls one entry while batch stays present. The second half only looks at the
// pointers: Start and Next would call through the null ones. Parsing wants an exact match, so a
// trailing space or leading zero is refused.
TEST_F(SimHal, DefaultIsTheAndroid8DeviceAndEntriesMayBeLeftNull) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    EXPECT_EQ(static_cast<uint32_t>(SENSORS_DEVICE_API_VERSION_1_4), dev_->common.version);
    sim::Hal hal;
    hal.set_delay = false;
    hal.activate = false;
    hal.poll = false;
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)}, {}, hal);
    EXPECT_EQ(nullptr, dev_->setDelay);
    EXPECT_EQ(nullptr, dev_->activate);
    EXPECT_EQ(nullptr, dev_->poll);
    EXPECT_NE(nullptr, dev1_->batch);
    sim::HalVersion v = sim::HalVersion::V1_4;
    for (const char *text : {"", "1", "1.1", "2.0", "1.4 ", "01.4"}) EXPECT_FALSE(sim::parse_hal_version(text, &v)) << text;
}

// The range is 5 to 200 ms, so 1000 ns becomes 5 ms and 5 s becomes 200 ms. A negative period is
// refused here, whereas setDelay accepts it. All four calls are logged with the values requested,
// refused ones included, and none of them shows up in the setDelay log.
TEST_F(SimHal, BatchClampsThePeriodAsSetDelayDoesAndRecordsTheCall) {
    sim::SimSensor accel = Sensor(1, SENSOR_TYPE_ACCELEROMETER);
    accel.min_delay_us = 5000;
    accel.max_delay_us = 200000;
    Build({accel});
    EXPECT_EQ(0, dev1_->batch(dev1_, 1, 0, 1000, 0));
    EXPECT_EQ(5 * kMs, sim::period_ns(1));
    EXPECT_EQ(0, dev1_->batch(dev1_, 1, 0, 5000 * kMs, 20 * kMs));
    EXPECT_EQ(200 * kMs, sim::period_ns(1));
    EXPECT_EQ(-EINVAL, dev1_->batch(dev1_, 9, 0, 10 * kMs, 0));
    EXPECT_EQ(-EINVAL, dev1_->batch(dev1_, 1, 0, -1, 0));
    auto calls = sim::batch_calls();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(1, calls[1].handle);
    EXPECT_EQ(5000 * kMs, calls[1].period_ns);
    EXPECT_EQ(20 * kMs, calls[1].max_report_latency_ns);
    EXPECT_EQ(4u, sim::counters().batch_calls);
    EXPECT_TRUE(sim::set_delay_calls().empty());
}

// Sampling every 10 ms and reporting after 150 ms leaves more than ten readings waiting when the
// first poll returns, so the ten checked here all come from one burst. The time on is taken before
// activating, so the measured wait cannot come out too short.
TEST_F(SimHal, LatencyHoldsReadingsBackAndHandsThemOverInABurst) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER, Counting())});
    ASSERT_EQ(0, dev1_->batch(dev1_, 1, 0, 10 * kMs, 150 * kMs));
    int64_t on = NowNs();
    ASSERT_EQ(0, dev_->activate(dev_, 1, 1));
    sensors_event_t first = Next();
    int64_t received = NowNs();
    EXPECT_GE(received - on, 150 * kMs);  // nothing before the FIFO hands over
    // What the FIFO held comes at once: readings sampled every period, all before the burst.
    int64_t previous = first.timestamp;
    for (int i = 1; i < 10; ++i) {
        sensors_event_t e = Next();
        EXPECT_EQ(10 * kMs, e.timestamp - previous) << i;
        // A timestamp no later than the first hand-over shows that the reading was sampled while
        // held back, not produced afterwards.
        EXPECT_LE(e.timestamp, received) << i;
        EXPECT_EQ(static_cast<float>(i), e.data[0]);
        previous = e.timestamp;
    }
}

// With a latency of ten seconds, only the flush can bring readings out this early. They have to
// precede the completion event, whose own sensor field is 0 while meta_data.sensor names the
// flushed handle. The count of 3 includes the refused flush.
TEST_F(SimHal, FlushHandsOverTheFifoThenCompletes) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER, Counting()), Sensor(2, SENSOR_TYPE_GYROSCOPE)});
    ASSERT_EQ(0, dev1_->batch(dev1_, 1, 0, 10 * kMs, 10 * 1000 * kMs));  // a FIFO of ten seconds
    ASSERT_EQ(0, dev_->activate(dev_, 1, 1));
    usleep(55 * 1000);
    ASSERT_EQ(0, dev1_->flush(dev1_, 1));
    std::vector<int> types;
    sensors_event_t e{};
    // Reads up to and including the completion event. The limit of 20 ends the loop if that event
    // does not turn up, and the assertion after it then fails. The size checked below counts the
    // completion event too.
    do {
        e = Next();
        types.push_back(e.type);
    } while (e.type != SENSOR_TYPE_META_DATA && types.size() < 20);
    ASSERT_EQ(SENSOR_TYPE_META_DATA, e.type);
    EXPECT_GE(types.size(), 5u);  // the readings of those 55 ms came first
    EXPECT_EQ(0, e.sensor);
    EXPECT_EQ(META_DATA_FLUSH_COMPLETE, e.meta_data.what);
    EXPECT_EQ(1, e.meta_data.sensor);
    // A sensor that is off completes at once; an unknown handle is refused.
    ASSERT_EQ(0, dev1_->flush(dev1_, 2));
    e = Next();
    EXPECT_EQ(SENSOR_TYPE_META_DATA, e.type);
    EXPECT_EQ(2, e.meta_data.sensor);
    EXPECT_EQ(-EINVAL, dev1_->flush(dev1_, 7));
    EXPECT_EQ(3u, sim::counters().flush_calls);
}

// The accelerometer is never switched on, so what Next returns can only be injected events. They
// need not match a configured sensor: handle 3 and the light type are both absent from the list.
// Outside injection mode the answer is -EPERM; inside it a null event gives -EINVAL.
TEST_F(SimHal, InjectionIsRefusedUnlessTheOperationModeAllowsIt) {
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)});
    sensors_event_t injected{};
    injected.version = sizeof injected;
    injected.sensor = 3;
    injected.type = SENSOR_TYPE_LIGHT;
    injected.light = 42.0f;
    EXPECT_EQ(-EPERM, dev1_->inject_sensor_data(dev1_, &injected));
    auto *module = const_cast<sensors_module_t *>(module_);
    EXPECT_EQ(-EINVAL, module->set_operation_mode(7));
    ASSERT_EQ(0, module->set_operation_mode(kDataInjectionMode));
    EXPECT_EQ(-EINVAL, dev1_->inject_sensor_data(dev1_, nullptr));
    ASSERT_EQ(0, dev1_->inject_sensor_data(dev1_, &injected));
    sensors_event_t e = Next();
    EXPECT_EQ(SENSOR_TYPE_LIGHT, e.type);
    EXPECT_EQ(42.0f, e.light);
    // A full queue refuses until a poller takes one.
    int accepted = 0;
    while (dev1_->inject_sensor_data(dev1_, &injected) == 0 && accepted < 100) ++accepted;
    // The queue holds 16 events; the 17th call ends the loop, whose limit of 100 matters only if
    // nothing is refused. Polling one event frees exactly the slot that the next injection fills.
    EXPECT_EQ(16, accepted);
    EXPECT_EQ(-ENOSPC, dev1_->inject_sensor_data(dev1_, &injected));
    Next();
    EXPECT_EQ(0, dev1_->inject_sensor_data(dev1_, &injected));
    EXPECT_EQ(0, module->set_operation_mode(0));
    // The queue is full again at this point, so -EPERM rather than -ENOSPC shows that the mode is
    // checked first.
    EXPECT_EQ(-EPERM, dev1_->inject_sensor_data(dev1_, &injected));

    // A 1.3 device has no injection entry, so the module refuses that mode but still accepts 0.
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER)}, {}, Version(sim::HalVersion::V1_3));
    EXPECT_EQ(-EINVAL, const_cast<sensors_module_t *>(module_)->set_operation_mode(kDataInjectionMode));
    EXPECT_EQ(0, const_cast<sensors_module_t *>(module_)->set_operation_mode(0));
}

// After every two readings comes one completion event and then a frame of three information
// events, a cycle of six. Twelve polls cover two cycles, so others holds eight events: index 0 and
// 4 are the completions, 1 to 3 the first frame and 5 to 7 the second. The serial rises by one per
// frame, from 0 to 1.
TEST_F(SimHal, StreamCarriesMetaDataAndAdditionalInfoBetweenTheReadings) {
    sim::Hal hal;
    hal.meta_every = 2;
    hal.info_every = 2;
    Build({Sensor(5, SENSOR_TYPE_ACCELEROMETER)}, {}, hal);
    Start(5, 0);
    std::vector<int> types;
    std::vector<sensors_event_t> others;
    for (int i = 0; i < 12; ++i) {
        sensors_event_t e = Next();
        types.push_back(e.type);
        if (e.type != SENSOR_TYPE_ACCELEROMETER) others.push_back(e);
    }
    const int a = SENSOR_TYPE_ACCELEROMETER, m = SENSOR_TYPE_META_DATA, i = SENSOR_TYPE_ADDITIONAL_INFO;
    EXPECT_THAT(types, ElementsAre(a, a, m, i, i, i, a, a, m, i, i, i));
    ASSERT_EQ(8u, others.size());
    EXPECT_EQ(0, others[0].sensor);
    EXPECT_EQ(META_DATA_FLUSH_COMPLETE, others[0].meta_data.what);
    EXPECT_EQ(5, others[0].meta_data.sensor);
    // A frame: begin, the internal temperature, end; all about the sensor, one serial.
    EXPECT_EQ(5, others[1].sensor);
    EXPECT_EQ(0, others[1].additional_info.type);
    EXPECT_EQ(0x10001, others[2].additional_info.type);
    EXPECT_EQ(31.5f, others[2].additional_info.data_float[0]);
    EXPECT_EQ(1, others[3].additional_info.type);
    EXPECT_EQ(0, others[3].additional_info.serial);
    EXPECT_EQ(1, others[7].additional_info.serial);
    EXPECT_EQ(12u, sim::counters().events);
}

// The magnetometer reports although this test never activates it. Switching it off succeeds yet
// changes nothing, as another client still holds it on. The last check allows a reading up to 20
// ms older than the time taken after the switch-off, which rules out a stale one.
TEST_F(SimHal, SensorKeptOnByAnotherClientReportsAndStaysOn) {
    sim::SimSensor mag = Sensor(2, SENSOR_TYPE_MAGNETIC_FIELD);
    mag.kept_on = true;
    Build({Sensor(1, SENSOR_TYPE_ACCELEROMETER), mag});
    EXPECT_TRUE(sim::is_enabled(2));
    EXPECT_EQ(2, Next().sensor);
    EXPECT_EQ(0, dev_->activate(dev_, 2, 0));
    EXPECT_TRUE(sim::is_enabled(2));
    int64_t before = NowNs();
    sensors_event_t e = Next();
    EXPECT_EQ(SENSOR_TYPE_MAGNETIC_FIELD, e.type);
    EXPECT_GE(e.timestamp, before - 20 * kMs);
}

}  // namespace
}  // namespace simtest
