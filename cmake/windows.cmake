# The Windows programs and their tests, for a cross build with mingw-w64
# (cmake/mingw-w64-x86_64.cmake). The logic is the same code as on Linux; only the platform
# files differ. The tests run under wine: scripts/test-windows.
enable_language(RC)

set(source ${PROJECT_SOURCE_DIR})
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# ---- FERRIT ---------------------------------------------------------------------------------
add_library(ferrit_core STATIC ${source}/ferrit/handoff.cpp ${source}/ferrit/run.cpp)
target_include_directories(ferrit_core PUBLIC ${source}/ferrit)
target_link_libraries(ferrit_core PUBLIC product_options)

add_library(ferrit_exit_list STATIC ${source}/ferrit/platform/exit_list.cpp)
target_include_directories(ferrit_exit_list PUBLIC ${source}/ferrit)
target_link_libraries(ferrit_exit_list PUBLIC product_options)

add_library(ferrit_text_buffer STATIC ${source}/ferrit/platform/text_buffer.cpp)
target_include_directories(ferrit_text_buffer PUBLIC ${source}/ferrit)
target_link_libraries(ferrit_text_buffer PUBLIC product_options)

add_library(ferrit_windows_platform STATIC ${source}/ferrit/platform/windows_platform.cpp)
target_include_directories(ferrit_windows_platform PUBLIC ${source}/ferrit)
target_link_libraries(ferrit_windows_platform PUBLIC product_options ferrit_exit_list ferrit_text_buffer user32)

# The GUI subsystem: no console opens when ferrit starts, and it has nowhere to print.
add_executable(ferrit WIN32 ${source}/ferrit/windows_main.cpp ${source}/ferrit/ferrit.rc)
target_link_libraries(ferrit PRIVATE ferrit_core ferrit_windows_platform)

add_executable(ferrit-call ${source}/caller/ferrit_call_windows.cpp)
target_link_options(ferrit-call PRIVATE -municode)
target_include_directories(ferrit-call PRIVATE ${source}/ferrit)
target_link_libraries(ferrit-call PRIVATE product_options)

# ---- ENDSNIP ---------------------------------------------------------------------------------
add_library(endsnip_core STATIC
  ${source}/endsnip/arguments.cpp
  ${source}/endsnip/checksum.cpp
  ${source}/endsnip/file.cpp
  ${source}/endsnip/file_windows.cpp
  ${source}/endsnip/line_ends.cpp
  ${source}/endsnip/output.cpp
  ${source}/endsnip/prepend.cpp
  ${source}/endsnip/progress_record.cpp
  ${source}/endsnip/run.cpp
  ${source}/endsnip/trim.cpp
  ${source}/endsnip/wide_names.cpp)
target_include_directories(endsnip_core PUBLIC ${source}/endsnip)
target_link_libraries(endsnip_core PUBLIC product_options)

add_executable(endsnip ${source}/endsnip/main_windows.cpp)
target_link_options(endsnip PRIVATE -municode)
target_link_libraries(endsnip PRIVATE endsnip_core)

# The benchmark's peer: a program that writes the clipboard's text to standard output.
add_executable(windows_clipboard_print ${source}/bench/windows_clipboard_print.cpp)
target_link_libraries(windows_clipboard_print PRIVATE user32)

install(TARGETS endsnip ferrit ferrit-call RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# ---- Tests ----------------------------------------------------------------------------------
if(BUILD_TESTING)
  enable_testing()
  include(GoogleTest)
  # GoogleTest from Debian's sources, built for Windows with the programs.
  set(googletest_source /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${googletest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # Every test program's main: its output keeps LF line ends, for ctest to read the list of tests.
  add_library(windows_test_main STATIC ${source}/tests/windows_support/windows_test_main.cpp)
  target_link_libraries(windows_test_main PUBLIC gtest)

  add_library(windows_test_support STATIC ${source}/tests/windows_support/windows_process.cpp)
  target_include_directories(windows_test_support PUBLIC ${source}/tests/windows_support)
  target_link_libraries(windows_test_support PUBLIC gtest)

  # Each test case runs in a wine process of its own, listed when ctest starts.
  function(add_windows_tests target)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 ${ARGN})
  endfunction()

  add_executable(ferrit_unit_tests
    ${source}/ferrit/tests/handoff_test.cpp
    ${source}/ferrit/tests/run_test.cpp
    ${source}/ferrit/tests/text_buffer_test.cpp
    ${source}/ferrit/platform/recording_platform.cpp)
  target_link_libraries(ferrit_unit_tests PRIVATE ferrit_core ferrit_text_buffer windows_test_main)
  add_windows_tests(ferrit_unit_tests)

  # A clipboard owner of the tests' own: it puts text or an image on the clipboard and stays.
  add_executable(windows_clipboard_owner ${source}/ferrit/tests/windows_clipboard_owner.cpp)
  target_link_options(windows_clipboard_owner PRIVATE -municode)
  target_link_libraries(windows_clipboard_owner PRIVATE user32)

  add_executable(ferrit_windows_tests ${source}/ferrit/tests/ferrit_windows_test.cpp)
  target_link_libraries(ferrit_windows_tests PRIVATE windows_test_support windows_test_main version)
  target_compile_definitions(ferrit_windows_tests PRIVATE
    FERRIT_PATH="$<TARGET_FILE_NAME:ferrit>"
    FERRIT_CALL_PATH="$<TARGET_FILE_NAME:ferrit-call>"
    CLIPBOARD_OWNER_PATH="$<TARGET_FILE_NAME:windows_clipboard_owner>")
  add_dependencies(ferrit_windows_tests ferrit ferrit-call windows_clipboard_owner)
  # The clipboard belongs to the whole wine session, so these run one after another.
  add_windows_tests(ferrit_windows_tests PROPERTIES RUN_SERIAL TRUE)
endif()

if(BUILD_TESTING)
  # The layer that passes every call on, failing any one on cue: the same as on Linux.
  add_library(endsnip_test_layers STATIC ${source}/endsnip/tests/forwarding_layer.cpp)
  target_include_directories(endsnip_test_layers PUBLIC ${source}/endsnip/tests)
  target_link_libraries(endsnip_test_layers PUBLIC endsnip_core)

  # The trim's scan through the Linux layer stays Linux-only; the run on the file layer is one
  # suite for both layers (run_layer_test.cpp), in endsnip_windows_tests here.
  add_executable(endsnip_unit_tests
    ${source}/endsnip/tests/arguments_test.cpp
    ${source}/endsnip/tests/line_ends_test.cpp
    ${source}/endsnip/tests/output_test.cpp
    ${source}/endsnip/tests/progress_record_test.cpp
    ${source}/endsnip/tests/wide_names_test.cpp)
  target_link_libraries(endsnip_unit_tests PRIVATE endsnip_core windows_test_main)
  add_windows_tests(endsnip_unit_tests)

  # The layer's console control handler, called mid-change by a program of the tests' own.
  add_executable(interrupted_endsnip_windows ${source}/endsnip/tests/interrupted_endsnip_windows.cpp)
  target_link_options(interrupted_endsnip_windows PRIVATE -municode)
  target_link_libraries(interrupted_endsnip_windows PRIVATE endsnip_core)

  add_executable(endsnip_windows_tests
    ${source}/endsnip/tests/endsnip_windows_test.cpp
    ${source}/endsnip/tests/run_layer_test.cpp)
  target_include_directories(endsnip_windows_tests PRIVATE ${source}/endsnip/tests)
  target_link_libraries(endsnip_windows_tests PRIVATE endsnip_test_layers windows_test_support windows_test_main)
  add_dependencies(endsnip_windows_tests endsnip interrupted_endsnip_windows)
  add_windows_tests(endsnip_windows_tests)
endif()
