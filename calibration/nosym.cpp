// A sensor_calibrate.so without the "sensorcali" record: what a broken vendor install looks
// like to the module. The marker lets a test tell which of the two files it loaded.
extern "C" {
__attribute__((visibility("default"))) extern const char calib_nosym_marker[];
const char calib_nosym_marker[] = "sensor_calibrate.so without sensorcali";
}
