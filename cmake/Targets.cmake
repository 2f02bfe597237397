# The kit's libraries and programs.  Each names the top of the tree as its
# include root, so that every include names the folder it reaches into, and
# each is built with the product code's warnings (cmake/Warnings.cmake).

function(orvo_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE orvo_warnings)
endfunction()

# A library of the tests and benchmarks: the same include root, and the
# warnings every target gets.
function(orvo_test_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${ORVO_BASE_WARNINGS})
endfunction()

# The link-order rule: a library that opens ports through link/backends.h
# does not hold the openers.  A program names the port library it is to use
# (orvo_ports, or orvo_ports_simulated in the tests), and it is linked after
# every other library, where a static link finds the openers.
function(orvo_needs_ports library)
  set_property(TARGET ${library} PROPERTY ORVO_NEEDS_PORTS ON)
endfunction()

# The first library in `libraries`, or in what they link, that needs a port
# library; empty when none does.
function(orvo_port_user libraries result)
  set(user "")
  foreach(library ${libraries})
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" library "${library}")
    if(NOT TARGET ${library})
      continue()
    endif()
    get_target_property(needs ${library} ORVO_NEEDS_PORTS)
    if(needs)
      set(user ${library})
      break()
    endif()
    get_target_property(linked ${library} INTERFACE_LINK_LIBRARIES)
    if(linked)
      orvo_port_user("${linked}" user)
      if(user)
        break()
      endif()
    endif()
  endforeach()
  set(${result} "${user}" PARENT_SCOPE)
endfunction()

# orvo_link_program(target LIBRARIES library... [PORTS port-library])
# links a program by the rule above; configuring fails when it breaks it.
function(orvo_link_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PORTS" "LIBRARIES")
  orvo_port_user("${arg_LIBRARIES}" user)
  if(user AND NOT arg_PORTS)
    message(FATAL_ERROR "${target} links ${user}, which opens ports it does not hold: name the "
                        "port library to link after it, orvo_program(${target} ... PORTS orvo_ports)")
  endif()
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} ${arg_PORTS})
endfunction()

# orvo_program(name SOURCES source... LIBRARIES library... [PORTS port-library])
# is a program of the kit: it is installed and packaged with its page
# (docs/man/NAME.1.in) and its completion, and the tests and CI check every
# program on the list it joins (ORVO_PROGRAMS).
function(orvo_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PORTS" "SOURCES;LIBRARIES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE orvo_warnings)
  orvo_link_program(${name} LIBRARIES ${arg_LIBRARIES} PORTS ${arg_PORTS})
  set_property(GLOBAL APPEND PROPERTY ORVO_PROGRAMS ${name})
endfunction()
