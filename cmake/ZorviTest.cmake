# Tests that listen on fixed loopback ports (the development server's origins, which the
# development shell has compiled in, and the runtime's test pages) each get a network namespace
# of their own through tests/support/private-loopback.sh, where the user configuring the build
# can make one (root): then ctest runs them side by side. Elsewhere they take turns through the
# loopback_ports lock. Use both variables together:
#   add_test(NAME ... COMMAND ${ZORVI_FIXED_PORTS_LAUNCHER} command...)
#   set_tests_properties(... PROPERTIES ${ZORVI_FIXED_PORTS_PROPERTIES} ...)
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/tests/support/private-loopback.sh true
  RESULT_VARIABLE private_loopback_result OUTPUT_QUIET ERROR_QUIET)
if(private_loopback_result EQUAL 0)
  set(ZORVI_FIXED_PORTS_LAUNCHER ${PROJECT_SOURCE_DIR}/tests/support/private-loopback.sh)
  set(ZORVI_FIXED_PORTS_PROPERTIES "")
else()
  set(ZORVI_FIXED_PORTS_LAUNCHER "")
  set(ZORVI_FIXED_PORTS_PROPERTIES RESOURCE_LOCK loopback_ports)
  message(STATUS "Tests on fixed loopback ports take turns: no network namespace for them")
endif()

# zorvi_add_test(NAME <test>
#                [TARGET <executable>]
#                [SOURCES <file>...]
#                [LIBS <library>...]
#                [DEFINITIONS <definition>...]
#                [INCLUDES <folder>...]
#                [DEPENDS <target>...]
#                [LOOPBACK_TLS]
#                [FIXED_PORTS]
#                [WINDOWED <run-windowed.sh option>...]
#                [ARGS <argument>...]
#                [ENVIRONMENT <NAME=value>...]
#                [PROPERTIES <property> <value>...])
#
# One test that runs one test executable. The executable is TARGET, by default the test's NAME.
# With SOURCES it is built here, linking LIBS, with DEFINITIONS and INCLUDES of its own and built
# after DEPENDS; without SOURCES it must exist already, so that one executable can serve several
# tests. LOOPBACK_TLS is for tests that serve HTTPS on loopback with tests/support's servers: it
# adds that folder, the test certificate's paths as ZORVI_TEST_SERVER_CERT, ZORVI_TEST_SERVER_KEY
# and ZORVI_TEST_CA, and the build of that certificate. FIXED_PORTS is for tests that listen on
# fixed loopback ports (see ZORVI_FIXED_PORTS_LAUNCHER above). WINDOWED runs the executable under
# Xvfb through tests/support/run-windowed.sh with those options. ENVIRONMENT is a keyword of its own
# because its value is a list, which PROPERTIES would split.
function(zorvi_add_test)
  cmake_parse_arguments(ARG "LOOPBACK_TLS;FIXED_PORTS" "NAME;TARGET"
    "SOURCES;LIBS;DEFINITIONS;INCLUDES;DEPENDS;WINDOWED;ARGS;ENVIRONMENT;PROPERTIES" ${ARGN})
  if(NOT ARG_NAME OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zorvi_add_test: NAME is required; not understood: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_TARGET)
    set(ARG_TARGET ${ARG_NAME})
  endif()

  if(ARG_LOOPBACK_TLS)
    list(APPEND ARG_DEFINITIONS
      ZORVI_TEST_SERVER_CERT="${ZORVI_TEST_PKI_DIR}/server.pem"
      ZORVI_TEST_SERVER_KEY="${ZORVI_TEST_PKI_DIR}/server.key"
      ZORVI_TEST_CA="${ZORVI_TEST_PKI_DIR}/ca.pem")
    list(APPEND ARG_INCLUDES ${PROJECT_SOURCE_DIR}/tests/support)
    list(APPEND ARG_DEPENDS zorvi_test_pki)
  endif()

  if(ARG_SOURCES)
    add_executable(${ARG_TARGET} ${ARG_SOURCES})
    target_link_libraries(${ARG_TARGET} PRIVATE ${ARG_LIBS})
    if(ARG_DEFINITIONS)
      target_compile_definitions(${ARG_TARGET} PRIVATE ${ARG_DEFINITIONS})
    endif()
    if(ARG_INCLUDES)
      target_include_directories(${ARG_TARGET} PRIVATE ${ARG_INCLUDES})
    endif()
    if(ARG_DEPENDS)
      add_dependencies(${ARG_TARGET} ${ARG_DEPENDS})
    endif()
  elseif(ARG_LIBS OR ARG_DEFINITIONS OR ARG_INCLUDES OR ARG_DEPENDS)
    message(FATAL_ERROR "zorvi_add_test(${ARG_NAME}): LIBS, DEFINITIONS, INCLUDES and DEPENDS "
                        "go with SOURCES, where the executable is built")
  endif()

  set(launcher "")
  if(ARG_FIXED_PORTS)
    set(launcher ${ZORVI_FIXED_PORTS_LAUNCHER})
    list(APPEND ARG_PROPERTIES ${ZORVI_FIXED_PORTS_PROPERTIES})
  endif()
  if(ARG_WINDOWED)
    add_test(NAME ${ARG_NAME}
      COMMAND ${launcher} ${PROJECT_SOURCE_DIR}/tests/support/run-windowed.sh ${ARG_WINDOWED} --
              $<TARGET_FILE:${ARG_TARGET}> ${ARG_ARGS})
  else()
    add_test(NAME ${ARG_NAME} COMMAND ${launcher} $<TARGET_FILE:${ARG_TARGET}> ${ARG_ARGS})
  endif()
  if(ARG_ENVIRONMENT)
    set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_PROPERTIES)
    set_tests_properties(${ARG_NAME} PROPERTIES ${ARG_PROPERTIES})
  endif()
endfunction()
