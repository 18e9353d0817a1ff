# Writes the version header: the project's version and, in a git checkout of
# this tree, `git describe` of it. Runs at every build (cmake -P), so a new
# commit or an edit shows in the next build; the header is rewritten only when
# its text changes, so nothing recompiles otherwise. A tree without .git (an
# unpacked source tarball) gets the project's version alone.
#   cmake -DVERSION=x.y.z -DSOURCE_DIR=... -DOUTPUT=.../version_text.h -P write_version.cmake
set(describe "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  # Only this tree's own checkout counts, not a repository it was unpacked into.
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE toplevel OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE toplevel_status ERROR_QUIET)
  if(toplevel_status EQUAL 0)
    file(REAL_PATH "${toplevel}" toplevel)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(toplevel STREQUAL source)
      execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --tags --always --dirty
                      OUTPUT_VARIABLE describe OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE describe_status ERROR_QUIET)
      if(NOT describe_status EQUAL 0)
        set(describe "")
      endif()
    endif()
  endif()
endif()

if(describe)
  set(text "${VERSION} (git ${describe})")
else()
  set(text "${VERSION}")
endif()
string(CONCAT content "// Written by cmake/write_version.cmake at build time.\n#pragma once\n\n"
            "namespace pkgflash {\n\n"
            "// The version the tool reports: x.y.z, then (git <describe>) in a build from a checkout.\n"
            "inline constexpr char kVersionText[] = \"${text}\";\n\n"
            "}  // namespace pkgflash\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
