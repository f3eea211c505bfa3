# Writes kivhost's version, as `git describe` gives it now, into a source file; run at every
# build, and the file is rewritten only when the text changed, so nothing rebuilds for nothing.
find_package(Git QUIET)
set(version "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --tags --always --dirty
                  OUTPUT_VARIABLE version ERROR_QUIET RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    set(version "")
  endif()
endif()
if(version STREQUAL "")
  set(version "unknown (built outside git)")
endif()
set(text "// Made at build time from `git describe`.\n#include \"common/identity.h\"\nconst char *kivhost::kivhost_version() { return \"${version}\"; }\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
