# The Windows build's tests, run under Wine (scripts/wine-test.sh): GoogleTest from Debian's
# sources built with the same toolchain, the test support, and the suites that run there.
set(gtest_source /usr/src/googletest)
if(NOT EXISTS ${gtest_source}/CMakeLists.txt)
  message(STATUS "no GoogleTest sources in ${gtest_source}: the Windows build has no tests")
  return()
endif()
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${gtest_source} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

enable_testing()
include(GoogleTest)
# Paths as the Windows side names them: Wine's drive Z: is the root of the Linux file system.
set(QARN_WINDOWS_BIN "Z:${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")

# A test program under Wine: its tests are listed when ctest runs (listing them at build time
# would start Wine for every program during the build). REGISTRY: its tests write the system
# registry (TestHost), one registry per Wine prefix, so they take turns.
function(qarn_windows_test target)
  cmake_parse_arguments(arg "REGISTRY" "" "" ${ARGN})
  set(properties LABELS windows)
  if(arg_REGISTRY)
    list(APPEND properties RESOURCE_LOCK system-registry)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ${properties})
endfunction()

add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support/host ${CMAKE_BINARY_DIR}/tests/support/host)

# The module entry, the DLLs' exports and the system services they are linked to.
add_executable(windows_module_test ${PROJECT_SOURCE_DIR}/tests/windows/module_test.cc)
target_link_libraries(windows_module_test PRIVATE qarn_warnings qarn_test_host GTest::gtest_main)
# The second program of the cross-process case.
add_executable(wab_helper ${PROJECT_SOURCE_DIR}/tests/wab/wab_helper.cc)
target_link_libraries(wab_helper PRIVATE qarn_warnings wab32)
target_compile_definitions(windows_module_test PRIVATE
  QARN_WAB_HELPER="${QARN_WINDOWS_BIN}/wab_helper.exe")
add_dependencies(windows_module_test wab_helper)
qarn_windows_test(windows_module_test)

# The recording, failure-injecting proxy of the address book, loaded as a DLL.
set(proxy_dir ${PROJECT_SOURCE_DIR}/tests/support/proxy)
add_library(wabproxy SHARED ${proxy_dir}/wab_proxy.cc)
target_link_libraries(wabproxy PRIVATE qarn_warnings Threads::Threads)
target_link_options(wabproxy PRIVATE -Wl,--add-stdcall-alias)
target_compile_definitions(wabproxy PRIVATE
  QARN_PROXY_DEFAULT_TARGET="${QARN_WINDOWS_BIN}/qarnwab.dll")
add_dependencies(wabproxy wab32)
add_library(wabproxy_client INTERFACE)
target_compile_definitions(wabproxy_client INTERFACE
  QARN_PROXY_PATH="${QARN_WINDOWS_BIN}/wabproxy.dll"
  QARN_WAB_PATH="${QARN_WINDOWS_BIN}/qarnwab.dll")
add_dependencies(wabproxy_client wabproxy)

set(tests_dir ${PROJECT_SOURCE_DIR}/tests)

add_executable(driver_loader_test ${tests_dir}/driver/loader_test.cc)
target_link_libraries(driver_loader_test PRIVATE qarn_warnings qarn_test_host GTest::gtest_main)
qarn_windows_test(driver_loader_test REGISTRY)

add_executable(driver_frame_test ${tests_dir}/driver/frame_test.cc
  ${tests_dir}/driver/open_book_test.cc)
target_link_libraries(driver_frame_test PRIVATE qarn_warnings qarn_test_host qarnoe_static
  GTest::gtest_main)
qarn_windows_test(driver_frame_test REGISTRY)

add_executable(records_conversion_test ${tests_dir}/records/to_record_test.cc)
target_link_libraries(records_conversion_test PRIVATE qarn_warnings qarnoe_static qarn_test_host
  GTest::gtest_main)
qarn_windows_test(records_conversion_test REGISTRY)

# The driver on a fresh book, what the driver fixtures start from.
add_library(qarn_fresh_book STATIC ${tests_dir}/support/driver/fresh_book.cc)
target_link_libraries(qarn_fresh_book PUBLIC
  qarn_warnings qarnoe_static qarn_test_host wabproxy_client)
add_library(qarn_driver_book_fixture STATIC ${tests_dir}/folders/book_fixture.cc)
target_link_libraries(qarn_driver_book_fixture PUBLIC qarn_fresh_book GTest::gtest)
add_executable(folders_test ${tests_dir}/folders/enum_folders_test.cc
  ${tests_dir}/folders/folder_calls_test.cc ${tests_dir}/folders/list_rows_test.cc
  ${tests_dir}/folders/nested_calls_test.cc ${tests_dir}/folders/random_tree_test.cc)
target_link_libraries(folders_test PRIVATE qarn_driver_book_fixture GTest::gtest_main)
qarn_windows_test(folders_test REGISTRY)
add_executable(records_test ${tests_dir}/records/read_record_test.cc
  ${tests_dir}/records/enum_records_test.cc ${tests_dir}/records/record_calls_test.cc
  ${tests_dir}/records/nested_calls_test.cc)
target_link_libraries(records_test PRIVATE qarn_driver_book_fixture GTest::gtest_main)
qarn_windows_test(records_test REGISTRY)

# Writing, with the failure sweeps through the proxy.
set(writing_dir ${tests_dir}/writing)
add_executable(writing_tests ${writing_dir}/writing_fixture.cc
  ${writing_dir}/create_record_test.cc ${writing_dir}/update_record_test.cc
  ${writing_dir}/move_copy_test.cc ${writing_dir}/folders_test.cc
  ${writing_dir}/tag_record_test.cc ${writing_dir}/virtual_dispatch_test.cc
  ${writing_dir}/failure_sweep_test.cc ${writing_dir}/value_limits_test.cc)
target_link_libraries(writing_tests PRIVATE qarn_fresh_book GTest::gtest_main)
qarn_windows_test(writing_tests REGISTRY)

# The address-book library on its own. The cross-process cases need the helper process
# (posix_spawn, signals): wab_check_test.cc, wab_notify_test.cc and wab_files_test.cc stay
# Linux's.
set(wab_tests_dir ${tests_dir}/wab)
add_executable(wab_tests ${wab_tests_dir}/wab_core_test.cc ${wab_tests_dir}/wab_snapshot_test.cc
  ${wab_tests_dir}/wab_limits_test.cc ${wab_tests_dir}/wab_positions_test.cc
  ${wab_tests_dir}/wab_times_test.cc)
target_link_libraries(wab_tests PRIVATE qarn_warnings wab32 qarn_test_host GTest::gtest_main
  Threads::Threads PkgConfig::SQLITE3)
target_compile_definitions(wab_tests PRIVATE QARN_WAB_HELPER="")
qarn_windows_test(wab_tests)
add_executable(wab_props_test ${wab_tests_dir}/wab_props_test.cc
  ${PROJECT_SOURCE_DIR}/platform/wab/props.cc)
target_link_libraries(wab_props_test PRIVATE qarn_warnings GTest::gtest_main)
qarn_windows_test(wab_props_test)
# The interfaces' methods in the platform's slots, under the platform's calling conventions.
add_executable(interface_slots_test ${wab_tests_dir}/interface_slots_test.cc)
target_link_libraries(interface_slots_test PRIVATE qarn_warnings GTest::gtest_main)
qarn_windows_test(interface_slots_test)

# The recording proxy itself: what it logs, the failures it injects, what it counts.
# What the reliability tests share, less the helper process and tmpfs.
add_library(wab_rel_util STATIC ${tests_dir}/wab_reliability/rel_util.cc
  ${tests_dir}/wab_reliability/rel_temp_windows.cc ${tests_dir}/support/harness/book_ops.cc)
target_link_libraries(wab_rel_util PUBLIC qarn_warnings qarn_test_host PkgConfig::SQLITE3
  GTest::gtest Threads::Threads)
target_compile_definitions(wab_rel_util PRIVATE QARN_WAB_PATH="${QARN_WINDOWS_BIN}/qarnwab.dll")
add_executable(wab_proxy_test ${tests_dir}/wab_reliability/proxy_test.cc)
target_link_libraries(wab_proxy_test PRIVATE wab_rel_util wabproxy_client GTest::gtest_main)
qarn_windows_test(wab_proxy_test)

# The driver's reliability suites that need no second process: hostile input, the model, the
# failure sweep over every address-book call, security basics.
set(driver_rel_dir ${tests_dir}/driver_reliability)
add_library(driver_reliability_support STATIC ${driver_rel_dir}/driver_book.cc)
target_link_libraries(driver_reliability_support PUBLIC qarn_fresh_book GTest::gtest)
foreach(suite hostile model failure security)
  set(source ${suite}_test.cc)
  if(suite STREQUAL "hostile")
    set(source hostile_input_test.cc)
  elseif(suite STREQUAL "failure")
    set(source failure_sweep_test.cc)
  endif()
  add_executable(driver_${suite}_tests ${driver_rel_dir}/${source})
  target_link_libraries(driver_${suite}_tests PRIVATE driver_reliability_support wab_rel_util
    GTest::gtest_main)
  qarn_windows_test(driver_${suite}_tests REGISTRY)
endforeach()

# The host engine: record fields, full names, the mail client version, notifications, the
# driver loader's errors.
add_executable(engine_test ${tests_dir}/engine/engine_test.cc ${tests_dir}/engine/notify_test.cc)
target_link_libraries(engine_test PRIVATE qarn_warnings qarn_test_host qarnengine qarnwin32
  Threads::Threads GTest::gtest_main)
add_dependencies(engine_test qarnres)
qarn_windows_test(engine_test REGISTRY)

# The driver's use of the address-book library: its loading, the book's lifetime, the change
# sink. The cases with the book writer process (notify_test.cc) are Linux's.
add_library(qarnbook_wabopen_probe SHARED ${tests_dir}/book/wabopen_probe.cc)
target_link_libraries(qarnbook_wabopen_probe PRIVATE qarn_warnings)
target_link_options(qarnbook_wabopen_probe PRIVATE -Wl,--add-stdcall-alias)
add_library(qarnbook_no_wabopen SHARED ${tests_dir}/book/no_wabopen.cc)
target_link_libraries(qarnbook_no_wabopen PRIVATE qarn_warnings)
add_executable(book_test ${tests_dir}/book/book_test.cc ${tests_dir}/book/advise_sink_test.cc)
target_link_libraries(book_test PRIVATE qarn_warnings qarnoe_static qarn_test_host
  wabproxy_client wab_rel_util GTest::gtest_main)
target_compile_definitions(book_test PRIVATE
  QARN_TEST_WABOPEN_PROBE="${QARN_WINDOWS_BIN}/qarnbook_wabopen_probe.dll"
  QARN_TEST_NO_WABOPEN="${QARN_WINDOWS_BIN}/qarnbook_no_wabopen.dll")
add_dependencies(book_test qarnbook_wabopen_probe qarnbook_no_wabopen)
qarn_windows_test(book_test REGISTRY)

# Suites that run on Linux only: ctest lists each here as skipped, with the reason.
set(linux_only
  "driver_crash_tests: crash cycles kill a child process mid-write and replay a power loss \
through a journal layer preloaded into it"
  "driver_concurrency_tests, driver_race_tests, driver_churn_tests: several writer processes \
forked, signalled and woken across processes"
  "wab reliability (crash, concurrency, badfile, wal, limits): the harness helper process over \
pipes, SIGKILL, a small tmpfs for a full disk, rlimits"
  "wab_check_test, wab_notify_test, wab_files_test: a second process started with posix_spawn \
and signals, FIFOs, symbolic links and mode bits"
  "book_test's notification cases (notify_test.cc): the book writer process started with \
posix_spawn"
  "mapping_test: labels from a module exporting QarnStringResource, where Windows reads string \
tables"
  "win32_test: the Linux stand-ins for the registry, module loading, times and code pages, which \
are the system's on Windows"
  "qarnbook and qarnbook_codec tests: qarnbook is a Linux program (terminal, signals, iconv), not \
built for Windows")
foreach(entry ${linux_only})
  string(REGEX REPLACE ":.*" "" suites "${entry}")
  string(REGEX REPLACE "[^A-Za-z0-9_]+" "_" name "${suites}")
  add_test(NAME linux_only.${name} COMMAND ${CMAKE_COMMAND} -E echo "Linux only: ${entry}")
  set_tests_properties(linux_only.${name} PROPERTIES SKIP_REGULAR_EXPRESSION "Linux only"
    LABELS windows)
endforeach()
