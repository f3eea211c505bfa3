# For the phone build: the phone's own libkiv.so and libhardware.so to link the module against
# (pulled from the device or the host's release), in place of the stand-ins, which need glibc.
set(KIV_DEVICE_LIB_DIR "" CACHE PATH "Folder with the phone's libkiv.so and libhardware.so")
foreach(lib kiv hardware)
  set(file ${KIV_DEVICE_LIB_DIR}/lib${lib}.so)
  if(NOT KIV_DEVICE_LIB_DIR OR NOT EXISTS ${file})
    message(FATAL_ERROR "The phone build links against the phone's lib${lib}.so: copy it into a "
      "folder (adb pull /system/lib/lib${lib}.so, or the host's own) and name that folder with "
      "-DKIV_DEVICE_LIB_DIR=...; missing: ${file}")
  endif()
  add_library(${lib} SHARED IMPORTED)
  set_target_properties(${lib} PROPERTIES IMPORTED_LOCATION ${file})
endforeach()
