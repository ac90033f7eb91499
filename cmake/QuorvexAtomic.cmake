# 32-bit MIPS has no 64-bit atomic instructions: g++ turns std::atomic on
# 64-bit values into calls into libatomic there. Link libatomic into
# everything that uses the core library whenever a 64-bit atomic does not
# link on its own (on x86-64 it does, and nothing is added).
include(CheckCXXSourceCompiles)
set(_quorvex_atomic_probe [[
#include <atomic>
#include <cstdint>
std::atomic<uint64_t> value{0};
int main() { return static_cast<int>(value.fetch_add(1) + value.load()); }
]])
check_cxx_source_compiles("${_quorvex_atomic_probe}" QUORVEX_ATOMIC64_BUILTIN)
if(NOT QUORVEX_ATOMIC64_BUILTIN)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${_quorvex_atomic_probe}" QUORVEX_ATOMIC64_LIBATOMIC)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT QUORVEX_ATOMIC64_LIBATOMIC)
    message(FATAL_ERROR "64-bit atomics link neither alone nor with libatomic")
  endif()
  target_link_libraries(quorvex_core PUBLIC atomic)
endif()
