// Device profiles built on a base: sensors changed field by field, removed and added, faults
// and calibration carried over, and the bases that are bad input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "phone/device_profile.h"
#include "common/errors.h"
#include "refusal.h"
#include "temp_files.h"

namespace {

using kivhost::DeviceProfile;
using kivhost::load_device_profile;

// Loads TOML profiles that build on other profiles and checks the merged result, or the exact text
// of the refusal. Each test writes its files into the fixture's temporary folder and loads one of
// them, except the one that reads the shipped profiles. Good input is compared field by field, bad
// input through error_of, whose messages carry the file, line and column at fault. Files are often
// rewritten under the same name, so each has to be loaded before the next is written.
class ProfileBase : public TempFiles {
  protected:
    // The message of the InputError that loading `path` gives, without the folder; "" if none.
    std::string error_of(const std::string &path) {
        // refusal_of answers "accepted" when nothing is thrown; the tests here want an empty text
        // for that.
        std::string text = refusal_of([&] { load_device_profile(path); }, dir_);
        return text == "accepted" ? "" : text;
    }
    // The pointer leads into p.sensors, so it holds only while that profile lives unchanged;
    // nullptr when no sensor has the name.
    const sim::SimSensor *find(const DeviceProfile &p, const std::string &name) {
        for (const sim::SimSensor &s : p.sensors)
            if (s.name == name) return &s;
        return nullptr;
    }
};

// Sets values that differ from what the tests override, so that an inherited field can be told
// from a replaced one. The column and line numbers in expected errors refer to the profile on top,
// not to this text.
constexpr char kBase[] =
    "hal_version = \"1.0\"\nset_delay = false\n"
    "[[sensor]]\nname = \"Acc\"\nvendor = \"Bosch\"\nhandle = 1\ntype = \"accelerometer\"\nrange = 39.2\n"
    "signal = { value = [0, 0, 9.81], noise = 0.02 }\n"
    "[[sensor]]\nname = \"Gyro\"\nhandle = 4\ntype = \"gyroscope\"\n"
    "[faults]\npoll_fail_times = 2\nforeign_every = 5\n"
    "[calibration]\nlibrary = \"nosym\"\noutcome = { accelerometer = 0, gyroscope = 3 }\n";

TEST_F(ProfileBase, SensorsAreChangedRemovedAndAddedOnTopOfTheBase) {
    write("base.toml", kBase);
    // The profile lies one folder below its base, so "../base.toml" is found only if it is
    // resolved from the profile's own folder.
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    std::string path = write("sub/phone.toml",
                 "base = \"../base.toml\"\n"
                 "[[sensor]]\nname = \"Acc\"\nsignal = { value = [0, 0, 11.81] }\n"
                 "[[sensor]]\nname = \"Gyro\"\nremove = true\n"
                 "[[sensor]]\nname = \"Light\"\ntype = \"light\"\n"
                 "[faults]\nforeign_every = 0\n"
                 "[calibration]\noutcome = { gyroscope = 1 }\n");
    DeviceProfile p = load_device_profile(path);
    EXPECT_EQ(p.source, path);
    // Two sensors in the base, less Gyro, plus Light.
    ASSERT_EQ(p.sensors.size(), 2u);
    const sim::SimSensor &acc = p.sensors[0];
    EXPECT_EQ(acc.name, "Acc");
    EXPECT_EQ(acc.vendor, "Bosch");
    EXPECT_EQ(acc.handle, 1);
    EXPECT_EQ(acc.type, 1);
    EXPECT_FLOAT_EQ(acc.max_range, 39.2f);
    EXPECT_FLOAT_EQ(acc.signal.value[2], 11.81f);
    EXPECT_FLOAT_EQ(acc.signal.noise, 0.02f) << "the base's noise stays when only the value changes";
    EXPECT_EQ(find(p, "Gyro"), nullptr);
    // A sensor of the profile's own comes after those kept from the base.
    EXPECT_EQ(p.sensors[1].name, "Light");
    EXPECT_EQ(p.sensors[1].type, 5);
    EXPECT_EQ(p.faults.poll_fail_times, 2);
    // A 0 that is written out replaces the base's 5; only a key left out, such as poll_fail_times,
    // is inherited.
    EXPECT_EQ(p.faults.foreign_every, 0);
    EXPECT_EQ(p.calibration, "nosym");
    // Outcomes merge by sensor type: gyroscope (4) goes from 3 to 1, and accelerometer (1) keeps
    // the base's 0.
    EXPECT_EQ(p.calibration_outcomes, (std::vector<std::pair<int, int>>{{1, 0}, {4, 1}}));
    EXPECT_EQ(p.hal.version, sim::HalVersion::V1_0) << "the base's poll device carries over";
    EXPECT_FALSE(p.hal.set_delay);
}

// The version changes from 1.0 to 1.4 while set_delay stays off as in the base, so a new version
// does not reset the entries. poll_null takes away poll and leaves activate.
TEST_F(ProfileBase, PollDeviceKeysChangeTheBasesDevice) {
    write("base.toml", kBase);
    std::string path = write("p.toml", "base = \"base.toml\"\nhal_version = \"1.4\"\n"
                                       "[faults]\npoll_null = true\n[stream]\ninfo_every = 3\n");
    DeviceProfile p = load_device_profile(path);
    EXPECT_EQ(p.hal.version, sim::HalVersion::V1_4);
    EXPECT_FALSE(p.hal.set_delay);
    EXPECT_TRUE(p.hal.activate);
    EXPECT_FALSE(p.hal.poll);
    EXPECT_EQ(p.hal.meta_every, 0);
    EXPECT_EQ(p.hal.info_every, 3);
    EXPECT_EQ(error_of(write("bad.toml", "hal_version = \"2.0\"\n")),
              "bad.toml:1:15: unknown hal_version '2.0' (0.1, 1.0, 1.3 or 1.4)");
    // The version has to be quoted: a bare 1.4 is a TOML float and is refused by its type before
    // its value matters.
    EXPECT_EQ(error_of(write("bad.toml", "hal_version = 1.4\n")), "bad.toml:1:15: expected a string, found a float");
    EXPECT_EQ(error_of(write("bad.toml", "[stream]\nmeta_every = -1\n")),
              "bad.toml:2:14: integer -1 is outside 0 to 2147483647");
    EXPECT_EQ(error_of(write("bad.toml", "[stream]\nflush_every = 1\n")), "bad.toml:2:1: unknown key 'flush_every' in stream");
}

TEST_F(ProfileBase, ShippedFaultyPhonesDifferFromTheGoodPhoneOnlyInTheirFault) {
    const std::string profiles = KIV_SOURCE_DIR "/profiles/";
    DeviceProfile good = load_device_profile(profiles + "good-phone.toml");
    DeviceProfile offset = load_device_profile(profiles + "accel-offset.toml");
    DeviceProfile dead = load_device_profile(profiles + "dead-gyroscope.toml");
    // Fatal, because the loop below uses one index for all three sensor lists.
    ASSERT_EQ(offset.sensors.size(), good.sensors.size());
    ASSERT_EQ(dead.sensors.size(), good.sensors.size());
    for (size_t i = 0; i < good.sensors.size(); ++i) {
        const sim::SimSensor &g = good.sensors[i], &o = offset.sensors[i], &d = dead.sensors[i];
        EXPECT_EQ(o.name, g.name);
        EXPECT_EQ(d.name, g.name);
        bool accel = g.type == 1, gyro = g.type == 4;
        EXPECT_FLOAT_EQ(o.signal.value[2], accel ? 11.81f : g.signal.value[2]) << g.name;
        EXPECT_EQ(o.signal.noise, g.signal.noise) << g.name;
        // The dead gyroscope is marked silent and keeps its signal, so the value check below holds
        // for it too.
        EXPECT_EQ(d.silent, gyro) << g.name;
        EXPECT_EQ(d.signal.value, g.signal.value) << g.name;
    }
    EXPECT_EQ(offset.calibration, good.calibration);
    EXPECT_EQ(dead.calibration, good.calibration);
}

TEST_F(ProfileBase, BadBasesAreRefusedWithTheirPlace) {
    write("base.toml", kBase);
    write("a.toml", "base = \"b.toml\"\n");
    write("b.toml", "base = \"a.toml\"\n");
    // Written with "./" so that the cycle is found although the two spellings of the path differ.
    write("self.toml", "base = \"./self.toml\"\n");
    write("broken.toml", "[[sensor]]\nname = 1\n");
    struct Case {
        std::string text, error;
    };
    // A place names the file where the fault is written, which need not be the one loaded: p.toml
    // leads to a.toml, then b.toml, and it is b.toml's base line that closes the cycle. Near
    // misses such as 'Gyr' get a suggestion, while 'Mag' resembles no sensor and gets none.
    const Case cases[] = {
        {"base = \"a.toml\"\n", "b.toml:1:8: base 'a.toml' leads back to a profile that takes it as a base (a cycle of bases)"},
        {"base = \"self.toml\"\n", "self.toml:1:8: base './self.toml' leads back to a profile that takes it as a base (a cycle of bases)"},
        {"base = \"missing.toml\"\n", "p.toml:1:8: cannot read base profile 'missing.toml': No such file or directory"},
        {"base = \"\"\n", "p.toml:1:8: base is empty (a device profile to start from)"},
        {"base = \"broken.toml\"\n", "broken.toml:2:8: expected a string, found an integer"},
        {"base = \"base.toml\"\n[[sensor]]\nname = \"Mag\"\nremove = true\n",
         "p.toml:4:10: the base profile has no sensor 'Mag' to remove"},
        {"base = \"base.toml\"\n[[sensor]]\nname = \"Acc\"\nremove = true\nhandle = 3\n",
         "p.toml:4:10: a sensor that is removed takes no other field"},
        {"[[sensor]]\nname = \"Acc\"\nremove = true\n", "p.toml:3:10: remove applies only to a sensor of the base profile"},
        {"base = \"base.toml\"\n[[sensor]]\nname = \"Mag\"\n",
         "p.toml:3:8: the base profile has no sensor 'Mag'; a sensor of this profile's own needs a type"},
        {"base = \"base.toml\"\n[[sensor]]\nname = \"Gyr\"\nsilent = true\n",
         "p.toml:3:8: the base profile has no sensor 'Gyr' (did you mean 'Gyro'?); a sensor of this profile's own "
         "needs a type"},
        {"base = \"base.toml\"\n[[sensor]]\nname = \"Acc\"\nsilnet = true\n",
         "p.toml:4:1: unknown key 'silnet' in sensor (did you mean 'silent'?)"},
        {"base = \"base.toml\"\n[[sensor]]\nname = \"Acc\"\nnosie = 0.1\n",
         "p.toml:4:1: unknown key 'nosie' in sensor (did you mean 'noise' in signal = { ... }?)"},
        {"base = \"base.toml\"\n[faults]\npoll_fail_time = 2\n",
         "p.toml:3:1: unknown key 'poll_fail_time' in faults (did you mean 'poll_fail_times'?)"},
        {"[[sensor]]\nname = \"L\"\ntype = 5\nsignal = { kind = \"replay\", file = \"none.csv\" }\n",
         "p.toml:4:36: cannot read sample file 'none.csv': No such file or directory"},
    };
    for (const Case &c : cases) EXPECT_EQ(error_of(write("p.toml", c.text)), c.error) << c.text;
    // Loaded directly, a.toml itself counts as the start of the chain, so the cycle is found at
    // the same line of b.toml.
    EXPECT_EQ(error_of(dir_ + "/a.toml"), "b.toml:1:8: base 'a.toml' leads back to a profile that takes it as a base (a cycle of bases)");
}

// A chain of bases as long as allowed loads; one more is refused in a line, not by a crash
// deep in the reader (a chain of thousands overflowed the stack).
TEST_F(ProfileBase, ChainOfBasesHasABound) {
    // The depth counts the loaded profile too: c1 to c32 is allowed, and c33 is refused at the
    // line in c32 that names it. The chain of 9000 gives the same message as that of 33, so what
    // follows c33 makes no difference.
    for (int depth : {32, 33, 9000}) {
        SCOPED_TRACE(depth);
        // Only the last profile has a sensor. Every round rewrites c1 up to its own depth, so c32,
        // the end of the first chain, gets a base in the second.
        write("c" + std::to_string(depth) + ".toml", "[[sensor]]\nname = \"Acc\"\ntype = 1\n");
        for (int i = depth - 1; i >= 1; --i)
            write("c" + std::to_string(i) + ".toml", "base = \"c" + std::to_string(i + 1) + ".toml\"\n");
        std::string error = error_of(dir_ + "/c1.toml");
        if (depth == 32)
            EXPECT_EQ(error, "");
        else
            EXPECT_EQ(error, "c32.toml:1:8: base 'c33.toml' is more than 32 profiles down a chain of bases");
    }
}

}  // namespace
