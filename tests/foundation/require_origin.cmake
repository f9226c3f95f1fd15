cmake_minimum_required(VERSION 3.25)
# Checks the configure-time origin validation: run with -P. Each bad value must stop a
# configure step with a message; each good one must pass.
if(DEFINED VALUE)
  include(${SOURCE_DIR}/cmake/ZorviConfig.cmake)
  zorvi_require_origin(ZORVI_APP_BASE_URL "${VALUE}")
  return()
endif()

set(bad "http://app.zorvi.example" "https://app.zorvi.example/" "https://app.zorvi.example/app"
        "https://app.zorvi.example?x=1" "https://user@app.zorvi.example" "app.zorvi.example" "")
set(good "https://app.zorvi.example" "https://127.0.0.1:47801")
foreach(value IN LISTS bad good)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} "-DVALUE=${value}" -P ${CMAKE_CURRENT_LIST_FILE}
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE stderr)
  if(value IN_LIST good)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "'${value}' was refused: ${stderr}")
    endif()
  elseif(result EQUAL 0 OR NOT stderr MATCHES "ZORVI_APP_BASE_URL must")
    message(FATAL_ERROR "'${value}' was accepted or refused without a clear message: ${stderr}")
  endif()
endforeach()
message(STATUS "origin validation: all cases behave")
