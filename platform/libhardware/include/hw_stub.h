// Control side of the platform stand-in libhardware.so.
//
// hw_get_module(id) loads <dir>/<id>.<variant>.so and takes its hw_module_t from "HMI";
// hw_get_module_by_class(class_id, inst) loads <dir>/<class_id>.<inst>.<variant>.so.
// <dir> is, in order: hw_stub_set_search_dir(), $KIV_HAL_DIR, "hw" beside libhardware.so.
// <variant> is, in order: hw_stub_set_variant(), $KIV_HAL_VARIANT, "sim".
#pragma once

extern "C" {
// Make every later hw_get_module return this code (nonzero, e.g. -ENOENT); 0 clears the fault.
void hw_stub_set_lookup_error(int error);
void hw_stub_set_search_dir(const char *dir);   // null: back to the default
void hw_stub_set_variant(const char *variant);  // null: back to the default
int hw_stub_lookup_count(void);                 // hw_get_module calls so far
void hw_stub_reset(void);                       // all of the above back to the defaults, count 0
}
