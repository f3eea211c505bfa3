// Control side of the sample calibration library sensor_calibrate.so.
#pragma once

#include <cstdint>

extern "C" {
// Result of calibrate() for sensors of this type (by default 0, success, for every type).
void calib_stub_set_outcome(int sensor_type, int result);
// Publish a null calib_methods in the exported record (no calibration offered).
void calib_stub_set_methods_null(bool null_methods);
// Back to success for every type, methods published, nothing recorded.
void calib_stub_reset(void);

int calib_stub_call_count(void);
// The 32 bytes of the calib_params_t of the last call, and the sensor it was given.
void calib_stub_last_params(unsigned char out[32]);
int calib_stub_last_sensor_handle(void);
int calib_stub_last_sensor_type(void);
}
