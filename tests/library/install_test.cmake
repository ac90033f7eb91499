# Installs libquorvex-camera from BUILD_DIR into a fresh prefix under WORK_DIR
# and builds small host programs against the installed tree only: through
# pkg-config, and through the CMake package (shared, static, and the headers
# as C++). Every program is run. Also checks that the shared library exports
# every function its public headers declare.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... -DCC=... -DNM=... -P install_test.cmake

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component camera)

# The library directory as installed (lib, or lib/<multiarch>).
file(GLOB_RECURSE pc_files ${prefix}/*/quorvex-camera.pc)
list(LENGTH pc_files pc_count)
if(NOT pc_count EQUAL 1)
  message(FATAL_ERROR "expected one quorvex-camera.pc under ${prefix}, found: ${pc_files}")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${lib_dir})

# pkg-config, seeing nothing but the installed tree.
set(ENV{PKG_CONFIG_LIBDIR} ${pc_dir})
set(ENV{PKG_CONFIG_PATH} "")
run(pkg-config --cflags --libs quorvex-camera)
string(STRIP "${run_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c11 -Wall -Wextra -Werror -pedantic ${SOURCE_DIR}/consumer/consumer.c ${flags}
    -o ${WORK_DIR}/consumer_pkgconfig)
run(${WORK_DIR}/consumer_pkgconfig)

# The CMake package.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${WORK_DIR}/consumer -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
foreach(program consumer_shared consumer_static consumer_cxx)
  run(${WORK_DIR}/consumer/${program})
endforeach()

# Every function of the public headers is exported.
file(GLOB headers ${prefix}/include/quorvex/*.h)
file(GLOB shared_libraries ${lib_dir}/libquorvex-camera.so.*.*)
run(${NM} -D --defined-only ${shared_libraries})
set(exported "${run_output}")
foreach(header IN LISTS headers)
  file(READ ${header} text)
  # Declarations: a line that starts with a type and names a function.
  string(REGEX MATCHALL "\n[A-Za-z][A-Za-z0-9_ ]*[ *]+([A-Za-z_][A-Za-z0-9_]*)\\(" declarations "${text}")
  foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE ".*[ *]([A-Za-z_][A-Za-z0-9_]*)\\($" "\\1" name "${declaration}")
    if(name MATCHES "^(typedef|return|if|while|sizeof)$")
      continue()
    endif()
    if(NOT exported MATCHES " T ${name}\n")
      message(FATAL_ERROR "${name}, declared in ${header}, is not exported")
    endif()
  endforeach()
endforeach()
message(STATUS "installed library: ok")
