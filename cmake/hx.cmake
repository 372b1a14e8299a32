# hx_boot_tables(TARGET LIBS...): a firmware test that boots a kernel (it
# links the kernel fixture or a test environment) gets the image's kernel
# platform and DAL tables registered at load, as the image registers them
# before its boot. Tests of the platform layers and pure codecs stay without
# the image.
function(hx_boot_tables target)
  if(NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/(core|dataservices|m2m|location)/")
    return()
  endif()
  foreach(lib ${ARGN})
    if(lib STREQUAL "platform_kernel_fixture" OR lib MATCHES "_test_(env|support|fs)$")
      target_link_libraries(${target} PRIVATE appsfw_boot_tables_test_env)
      return()
    endif()
  endforeach()
endfunction()

# hx_unit_test(NAME SOURCES... LIBS... [LABELS ...]): one GoogleTest executable,
# each case registered with CTest on its own so a hang or crash names its case.
function(hx_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT HX_TESTS)
    return()
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # The bound is a hang guard, not a speed goal: on a loaded machine (a load
  # of 60 on 15 cores) a sweep that takes a minute alone takes several, and
  # a test's own waits for events are bounded at a minute or two of host
  # time. The long sweeps run for minutes even alone.
  set(timeout 600)
  if(long IN_LIST T_LABELS)
    set(timeout 1800)
  endif()
  # SERIAL: the tests run with no other test beside them.
  set(serial)
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  add_executable(${name} ${T_SOURCES})
  hx_core_group_for(${name} ${T_LIBS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  hx_boot_tables(${name} ${T_LIBS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${timeout} ${serial})
endfunction()

# hx_call_path_test(NAME SOURCES... [LIBS...] [APPS]): a peer test on the
# data-call tests' boot against the modem peer (call_path_env.h in
# dataservices/netmgr/exec/test): the boot's sources, libraries and folder,
# and the peer found through the macro HX_MODEM_PATH. APPS: the sample
# modules too, found through HX_APPS_DIR, with their headers.
function(hx_call_path_test name)
  cmake_parse_arguments(C "APPS" "" "SOURCES;LIBS" ${ARGN})
  set(cpe ${PROJECT_SOURCE_DIR}/dataservices/netmgr/exec/test)
  hx_test(${name} SOURCES ${C_SOURCES} ${cpe}/call_path_env.cpp
    LIBS ${C_LIBS} ds_log_lines dataservices_netmgr core_mproc_test_env core_systemdrivers_bam_test_env
      platform_modem_client net_test_env
    LABELS peer)
  if(NOT TARGET ${name})
    return()
  endif()
  target_include_directories(${name} PRIVATE ${cpe})
  target_compile_definitions(${name} PRIVATE HX_MODEM_PATH="$<TARGET_FILE:hx_modem>")
  add_dependencies(${name} hx_modem)
  if(C_APPS)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/apps/inc)
    target_compile_definitions(${name} PRIVATE HX_APPS_DIR="${CMAKE_BINARY_DIR}/apps")
    add_dependencies(${name} hx_apps)
  endif()
endfunction()

# hx_use_secure_world(TARGET...): the target boots with this build's secure
# world (hx_secureworld, where the download cookie and the other secure
# registers live), found through the macro HX_SECUREWORLD_PATH.
function(hx_use_secure_world)
  foreach(t ${ARGN})
    target_compile_definitions(${t} PRIVATE HX_SECUREWORLD_PATH="$<TARGET_FILE:hx_secureworld>")
    add_dependencies(${t} hx_secureworld)
  endforeach()
endfunction()

# hx_child_test(NAME SOURCES... CHILD SOURCE LIBS... [LABELS ...]): a test
# that runs a child image of its own (a fatal error or the end of a run ends
# the process) and judges it by its notes and dump. The child NAME_child is
# built from CHILD with LIBS and boots through a start-up table; the test
# finds it through the macro NAME_CHILD_PATH. Both see the child helpers.
function(hx_child_test name)
  cmake_parse_arguments(C "" "CHILD" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT HX_TESTS)
    return()
  endif()
  set(child ${name}_child)
  add_executable(${child} ${C_CHILD})
  target_include_directories(${child} PRIVATE ${PROJECT_SOURCE_DIR}/core/kernel/rcinit/src
    ${PROJECT_SOURCE_DIR}/core/debugtools/err/test ${PROJECT_SOURCE_DIR}/core/kernel/timer/test
    ${PROJECT_SOURCE_DIR}/core/kernel/dsr/test ${PROJECT_SOURCE_DIR}/core/kernel/dsr/src)
  hx_core_group_for(${child} ${C_LIBS})
  # The child boots with the image's hooks of the fatal path (child_boot.h).
  target_link_libraries(${child} PRIVATE ${C_LIBS} platform_kernel_fixture appsfw_image)
  hx_boot_tables(${child} platform_kernel_fixture)
  hx_test(${name} SOURCES ${C_SOURCES} LIBS ${C_LIBS} LABELS ${C_LABELS})
  string(TOUPPER ${name} upper)
  target_compile_definitions(${name} PRIVATE ${upper}_CHILD_PATH="$<TARGET_FILE:${child}>")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/core/debugtools/err/test)
  add_dependencies(${name} ${child})
  hx_use_secure_world(${child} ${name})
endfunction()

# Fuzzing with libFuzzer: configure a tree of its own with clang and
# -DHX_FUZZ=ON (scripts/fuzz does). Every object is then built with the
# fuzzer's coverage instrumentation beside ASan and UBSan, still -m32.
option(HX_FUZZ "build the fuzz entries as libFuzzer targets (needs clang)" OFF)
if(HX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "HX_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Every target and what it links, and nothing else of the tree: what
  # scripts/test builds here.
  add_custom_target(fuzz_targets)
  # Seconds of the short run of every target that scripts/test makes (CTest
  # label libfuzzer of the fuzz tree), so that a target that no longer
  # builds or fails at once is seen.
  set(HX_FUZZ_CHECK_SECONDS 5 CACHE STRING "seconds of each libFuzzer target's short run in the tests")
endif()

# hx_fuzz(NAME [DRIVER] SOURCES... LIBS... CORPUS DIR): the libFuzzer
# target fuzz/NAME of a fuzz entry (sources that define
# LLVMFuzzerTestOneInput), with its seed corpus recorded beside it for
# scripts/fuzz. The entry's replay driver runs the same corpus in the
# ordinary build's tests. With DRIVER the sources have their own main, which
# calls LLVMFuzzerRunDriver (from a kernel thread of a booted board, say;
# tests/harness/fuzz_driver.h). The target's short run over its seeds, with
# a working corpus of its own made afresh, is the test fuzz_NAME.
function(hx_fuzz name)
  cmake_parse_arguments(F "DRIVER" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT HX_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  hx_core_group_for(${name} ${F_LIBS})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(F_DRIVER)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 --print-runtime-dir OUTPUT_VARIABLE runtime_dir
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_libraries(${name} PRIVATE ${runtime_dir}/libclang_rt.fuzzer_no_main-i386.a)
  else()
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/harness)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${F_CORPUS}\n")
  add_dependencies(fuzz_targets ${name})
  add_test(NAME fuzz_${name} COMMAND sh -c [[rm -rf "$1" && mkdir -p "$1/corpus" "$1/crashes" &&
    exec "$0" -max_total_time="$3" -print_final_stats=1 -artifact_prefix="$1/crashes/" "$1/corpus" "$2"]]
    $<TARGET_FILE:${name}> ${CMAKE_BINARY_DIR}/fuzz-check/${name} ${F_CORPUS} ${HX_FUZZ_CHECK_SECONDS})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS "fuzz;libfuzzer" TIMEOUT 300)
endfunction()

# The core services and drivers call one another both ways (every driver
# logs through ULog, whose lock and clock are drivers; the file system
# answers diagnostic packets and diagnostics keep their files in it; the
# power drivers keep their state in files and speak NEXO, whose transports
# run on the system drivers). They are one layer of libraries that link as
# one group: each keeps its own library, links what lies below the layer
# (the kernel, DSM, the platform) and sees the others' headers through
# core_headers, and what sits above links them all through core_group.
# Nothing inside the group links another member.
set(HX_CORE_GROUP core_kernel_lldb core_debugtools core_services_diag core_systemdrivers core_buses core_power core_mproc
  core_mproc_ipc_router core_secure core_storage core_wiredconnectivity core_hsusb_os)
add_library(core_headers INTERFACE)
add_library(core_group INTERFACE)

# hx_core_group_for(TARGET LIBS...): a target that links a member of the
# group directly links the group behind it.
function(hx_core_group_for target)
  foreach(lib ${ARGN})
    if(lib IN_LIST HX_CORE_GROUP)
      target_link_libraries(${target} PRIVATE core_group)
      return()
    endif()
  endforeach()
endfunction()

# Called once every member is defined: pools the members' public include
# folders and definitions into core_headers and makes core_group the link
# of the whole group.
function(hx_core_group_finish)
  foreach(lib ${HX_CORE_GROUP})
    get_target_property(dirs ${lib} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      target_include_directories(core_headers INTERFACE ${dirs})
    endif()
    get_target_property(defs ${lib} INTERFACE_COMPILE_DEFINITIONS)
    if(defs)
      target_compile_definitions(core_headers INTERFACE ${defs})
    endif()
    # What a member links outside the group (the platform, its codecs)
    # comes with its headers.
    get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(REMOVE_ITEM links core_headers ${HX_CORE_GROUP})
      target_link_libraries(core_headers INTERFACE ${links})
    endif()
  endforeach()
  list(JOIN HX_CORE_GROUP "," members)
  target_link_libraries(core_group INTERFACE core_headers "$<LINK_GROUP:RESCAN,${members}>")
endfunction()
