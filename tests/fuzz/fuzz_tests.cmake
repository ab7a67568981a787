# Builds the libFuzzer targets (tests/fuzz) with clang++ and runs each one for
# a short fixed number of runs as a test (fuzz_<target>). Included from
# tests/CMakeLists.txt.
#
# The targets are a project of their own, configured and built by
# ExternalProject in <build>/fuzz: libFuzzer and its coverage instrumentation
# come with clang, while this build may use g++ (and the sanitizer build adds
# g++'s own -fsanitize flags), and one CMake project has one C++ compiler. The
# sub-build compiles the sources it needs itself, so nothing built by g++ is
# linked into a clang program. It is rebuilt incrementally on every build.
set(ZEL_FUZZ_RUNS 3000 CACHE STRING "Runs of each fuzz target in its test")
set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR})

set(fuzz_skip "")
if(CMAKE_CROSSCOMPILING)
  set(fuzz_skip "the cross build does not build the fuzz targets (libFuzzer runs on the build machine only)")
else()
  find_program(ZEL_FUZZ_CXX NAMES clang++ clang++-14)
  if(NOT ZEL_FUZZ_CXX)
    set(fuzz_skip "clang++ is not installed (scripts/setup installs clang)")
  else()
    # libFuzzer itself comes with libclang-rt-14-dev: try it once.
    set(probe ${CMAKE_BINARY_DIR}/fuzz-probe)
    file(MAKE_DIRECTORY ${probe})
    file(WRITE ${probe}/probe.cpp
         "#include <cstddef>\n#include <cstdint>\nextern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
    execute_process(COMMAND ${ZEL_FUZZ_CXX} -fsanitize=fuzzer,address,undefined probe.cpp -o probe
                    WORKING_DIRECTORY ${probe} RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
    if(NOT probe_result EQUAL 0)
      set(fuzz_skip "${ZEL_FUZZ_CXX} cannot link libFuzzer (scripts/setup installs libclang-rt-14-dev)")
    endif()
  endif()
endif()

if(fuzz_skip)
  message(STATUS "Fuzz targets skipped: ${fuzz_skip}")
  add_test(NAME fuzz_targets COMMAND bash ${fuzz_dir}/run_target.sh --skip "${fuzz_skip}")
  set_tests_properties(fuzz_targets PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()

include(ExternalProject)
set(fuzz_build ${CMAKE_BINARY_DIR}/fuzz)
ExternalProject_Add(zel_fuzz_targets
  SOURCE_DIR ${fuzz_dir}
  BINARY_DIR ${fuzz_build}
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${ZEL_FUZZ_CXX}
             -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DZEL_SOURCE_DIR=${CMAKE_SOURCE_DIR}
             -DZEL_DEFAULT_CHANNEL_KEY=${ZEL_DEFAULT_CHANNEL_KEY}
             -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
  INSTALL_COMMAND ""
  BUILD_ALWAYS TRUE
  USES_TERMINAL_BUILD FALSE)

# One test per target, named after its source file; each starts from its seed
# corpus in the tree and writes what it finds into a scratch folder of the build.
file(GLOB fuzz_sources CONFIGURE_DEPENDS ${fuzz_dir}/*_fuzz.cpp)
foreach(src ${fuzz_sources})
  get_filename_component(stem ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${stem})
  add_test(NAME fuzz_${name}
           COMMAND bash ${fuzz_dir}/run_target.sh ${fuzz_build}/bin/fuzz_${name}
                   ${fuzz_dir}/corpus/${name} ${fuzz_build}/test-work/${name} -runs=${ZEL_FUZZ_RUNS}
                   -seed=1)
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
endforeach()
