// The table of sensor types, kept beside the module's own so that kivhost judges, labels and
// checks a reading exactly as the module does (a test holds it to the module's answers), and
// names them in device profiles.
#include "judge/sensor_kinds.h"

#include <hardware/sensors.h>
#include <hardware/vorn_sensors.h>

namespace kivhost {

const std::vector<SensorKind> &sensor_kinds() {
    // The hall sensor is a switch: 1 while a magnet (a closed cover) is near, else 0.
    static const std::vector<SensorKind> kinds = {
        {SENSOR_TYPE_ACCELEROMETER, "acc", "Acc", "accelerometer", "m/s²", Judged::ThreeAxes},
        {SENSOR_TYPE_MAGNETIC_FIELD, "mag", "Mag", "magnetic_field", "µT", Judged::ThreeAxes},
        {SENSOR_TYPE_ORIENTATION, "ori", "Ori", "orientation", "degrees", Judged::ThreeAxes},
        {SENSOR_TYPE_GYROSCOPE, "gyr", "Gyr", "gyroscope", "rad/s", Judged::ThreeAxes},
        {SENSOR_TYPE_LIGHT, "lig", "Lux", "light", "lux", Judged::OneValue},
        {SENSOR_TYPE_PRESSURE, "bar", "Bar", "pressure", "hPa", Judged::OneValue},
        {SENSOR_TYPE_TEMPERATURE, "tmp", "Tmp", "temperature", "°C", Judged::OneValue},
        {SENSOR_TYPE_PROXIMITY, "pro", "Prx", "proximity", "cm", Judged::OneValue},
        {SENSOR_TYPE_GRAVITY, "grv", "Grv", "gravity", "m/s²", Judged::ThreeAxes},
        {SENSOR_TYPE_LINEAR_ACCELERATION, "lac", "Lac", "linear_acceleration", "m/s²", Judged::ThreeAxes},
        {SENSOR_TYPE_ROTATION_VECTOR, "rot", "Rot", "rotation_vector", "", Judged::ThreeAxes},
        {SENSOR_TYPE_RELATIVE_HUMIDITY, "hum", "Hum", "relative_humidity", "%", Judged::OneValue},
        {SENSOR_TYPE_AMBIENT_TEMPERATURE, "tam", "Tam", "ambient_temperature", "°C", Judged::OneValue},
        {SENSOR_TYPE_HALL, "hal", "Hal", "hall", "state", Judged::Not},
    };
    return kinds;
}

const SensorKind *sensor_kind_by_code(int code) {
    for (const SensorKind &k : sensor_kinds())
        if (k.code == code) return &k;
    return nullptr;
}

const SensorKind *sensor_kind_by_display(std::string_view display) {
    for (const SensorKind &k : sensor_kinds())
        if (display == k.display) return &k;
    return nullptr;
}

const SensorKind *sensor_kind_by_type_param(std::string_view type) {
    if (type.size() < 3) return nullptr;
    for (const SensorKind &k : sensor_kinds())
        if (type.substr(0, 3) == k.prefix) return &k;
    return nullptr;
}

std::vector<std::string> value_names(const SensorKind &kind) {
    if (kind.judged == Judged::ThreeAxes) return {"x", "y", "z"};
    return {"value"};
}

LimitKeys limit_keys(const std::string &value_name) {
    if (value_name == "value") return {"min_limit", "max_limit"};
    return {value_name + "_min_limit", value_name + "_max_limit"};
}

}  // namespace kivhost
