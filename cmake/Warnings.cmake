# The warnings the kit is built with.  Every target gets -Wall -Wextra; the
# product code, what orvo_library and orvo_program build (cmake/Targets.cmake),
# is held to more.  -Werror is for the kit's own developers and its CI (the
# developer preset, .ci/run): a user's compiler, newer than any the kit was
# tried with, may warn about something new, and that must not break the build.
option(ORVO_WERROR "Treat compiler warnings as errors (the developer preset and CI turn it on)" OFF)

set(ORVO_BASE_WARNINGS -Wall -Wextra)
if(ORVO_WERROR)
  list(APPEND ORVO_BASE_WARNINGS -Werror)
endif()

# What the product code is held to beyond that: no name that shadows
# another, no silent narrowing or change of sign, no C cast.
add_library(orvo_warnings INTERFACE)
target_compile_options(orvo_warnings INTERFACE ${ORVO_BASE_WARNINGS} -Wshadow -Wconversion
  -Wsign-conversion -Wold-style-cast)

# The tests, benchmarks and fuzz targets: every target of the folder that
# calls it, with the warnings every target gets.
macro(orvo_folder_warnings)
  add_compile_options(${ORVO_BASE_WARNINGS})
endmacro()
