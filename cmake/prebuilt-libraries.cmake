# The compiled C++ libraries this build takes from packages, each tried with a small program
# against this build's compiler and C++ library. Debian builds them against libstdc++, so a
# libc++ build (cmake/clang-libcxx.cmake) cannot link them: toml++ is then used from its
# headers alone, and the benchmarks are left out, saying why.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)

# kiv_check_links(VAR LIBRARY SOURCE): VAR is true if SOURCE compiles and links with LIBRARY.
function(kiv_check_links var library source)
  cmake_push_check_state(RESET)
  set(CMAKE_REQUIRED_LIBRARIES ${library})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles("${source}" ${var})
  cmake_pop_check_state()
endfunction()

# kivhost and its tests link kiv_tomlplusplus: the packaged library where it links, else the
# package's headers in header-only mode.
if(KIV_BUILD_HOST_PROGRAM)
  find_package(tomlplusplus CONFIG REQUIRED)
  kiv_check_links(KIV_TOMLPLUSPLUS_LINKS tomlplusplus::tomlplusplus [=[
    #include <toml++/toml.h>
    int main() { return toml::parse("a = 1")["a"].value_or(0) - 1; }]=])
  add_library(kiv_tomlplusplus INTERFACE)
  if(KIV_TOMLPLUSPLUS_LINKS)
    target_link_libraries(kiv_tomlplusplus INTERFACE tomlplusplus::tomlplusplus)
  else()
    message(STATUS "toml++: the packaged library does not link with this C++ library; "
      "using its headers alone")
    get_target_property(kiv_toml_include tomlplusplus::tomlplusplus INTERFACE_INCLUDE_DIRECTORIES)
    target_include_directories(kiv_tomlplusplus SYSTEM INTERFACE ${kiv_toml_include})
    target_compile_definitions(kiv_tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
  endif()
endif()

if(KIV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  # Calls that take a std::string, as the benchmarks make: others may link across C++ libraries.
  kiv_check_links(KIV_BENCHMARK_LINKS benchmark::benchmark [=[
    #include <benchmark/benchmark.h>
    #include <string>
    static void probe(benchmark::State &state) {
      for (auto _ : state) benchmark::DoNotOptimize(state.range(0));
    }
    BENCHMARK(probe)->ArgName(std::string("n"))->Arg(1);
    int main(int argc, char **argv) {
      benchmark::AddCustomContext(std::string("probe"), std::string("1"));
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
    }]=])
  if(NOT KIV_BENCHMARK_LINKS)
    message(NOTICE "Benchmarks off: the packaged Google Benchmark library does not link with "
      "this build's C++ library (Debian's is built against libstdc++)")
    set(KIV_BUILD_BENCH OFF)
  endif()
endif()
