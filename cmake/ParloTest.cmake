# SPDX-License-Identifier: GPL-3.0-or-later
# parlo_add_test(NAME SOURCES ... LIBS ... [LABELS ...] [NETNS] [GUI])
# One GoogleTest binary per test file. GUI gives it a QApplication (offscreen
# unless a display is asked for), otherwise a QCoreApplication. NETNS runs it in a private network
# namespace so it may listen on the fixed port without clashing with a
# running copy or with other tests.
include(GoogleTest)
find_package(GTest REQUIRED)

function(parlo_add_test name)
  cmake_parse_arguments(T "NETNS;GUI" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_GUI)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest parlo_gui_test_main)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest parlo_test_main)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(T_NETNS)
    # gtest_discover_tests runs tests through the target's emulator, read
    # when it is called.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR
                 ${CMAKE_SOURCE_DIR}/scripts/in-netns.sh)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300
    TEST_PREFIX "${name}.")
endfunction()
