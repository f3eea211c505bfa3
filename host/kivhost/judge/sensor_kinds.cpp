// The table of sensor types, kept beside the module's own so that kivhost judges, labels and
// checks a reading exactly as the module does.
#include "judge/sensor_kinds.h"

namespace kivhost {

const std::vector<SensorKind> &sensor_kinds() {
    // The hall sensor is a switch: 1 while a magnet (a closed cover) is near, else 0.
    static const std::vector<SensorKind> kinds = {
        {1, "acc", "Acc", "accelerometer", "m/s²", Judged::ThreeAxes},
        {2, "mag", "Mag", "magnetic_field", "µT", Judged::ThreeAxes},
        {3, "ori", "Ori", "orientation", "degrees", Judged::ThreeAxes},
        {4, "gyr", "Gyr", "gyroscope", "rad/s", Judged::ThreeAxes},
        {5, "lig", "Lux", "light", "lux", Judged::OneValue},
        {6, "bar", "Bar", "pressure", "hPa", Judged::OneValue},
        {7, "tmp", "Tmp", "temperature", "°C", Judged::OneValue},
        {8, "pro", "Prx", "proximity", "cm", Judged::OneValue},
        {9, "grv", "Grv", "gravity", "m/s²", Judged::ThreeAxes},
        {10, "lac", "Lac", "linear_acceleration", "m/s²", Judged::ThreeAxes},
        {11, "rot", "Rot", "rotation_vector", "", Judged::ThreeAxes},
        {12, "hum", "Hum", "relative_humidity", "%", Judged::OneValue},
        {13, "tam", "Tam", "ambient_temperature", "°C", Judged::OneValue},
        {33171016, "hal", "Hal", "hall", "state", Judged::Not},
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
