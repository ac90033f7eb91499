# libquorvex-camera: the camera-control library as host applications link
# it, shared and static, built from the same sources as the service's copy
# in quorvex_core: every source of quorvex_core under src/camera/ and
# src/storage/ (so files added there join the library by themselves) and the
# transaction layer and byte-order helpers it runs on. Only the host interface (the prefixed C
# functions of include/quorvex/) is exported from the shared library.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

get_target_property(_quorvex_core_sources quorvex_core SOURCES)
set(QUORVEX_CAMERA_SOURCES)
foreach(_source IN LISTS _quorvex_core_sources)
  if(_source MATCHES "^${PROJECT_SOURCE_DIR}/src/(camera|storage)/"
     OR _source MATCHES "^${PROJECT_SOURCE_DIR}/src/transport/(Ptp|ByteOrder)\\.cpp$")
    list(APPEND QUORVEX_CAMERA_SOURCES ${_source})
  endif()
endforeach()

add_library(quorvex_camera_objects OBJECT ${QUORVEX_CAMERA_SOURCES})
set_target_properties(quorvex_camera_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(quorvex_camera_objects PRIVATE ${PROJECT_SOURCE_DIR}/src
                           PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)

set(_quorvex_camera_map ${PROJECT_SOURCE_DIR}/src/camera/quorvex-camera.map)
add_library(quorvex_camera SHARED $<TARGET_OBJECTS:quorvex_camera_objects>)
add_library(quorvex_camera_static STATIC $<TARGET_OBJECTS:quorvex_camera_objects>)
foreach(_target quorvex_camera quorvex_camera_static)
  set_target_properties(${_target} PROPERTIES OUTPUT_NAME quorvex-camera)
  target_include_directories(${_target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${_target} PUBLIC Threads::Threads)
  if(NOT QUORVEX_ATOMIC64_BUILTIN)
    target_link_libraries(${_target} PUBLIC atomic)
  endif()
endforeach()
set_target_properties(quorvex_camera PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${_quorvex_camera_map})
set_target_properties(quorvex_camera_static PROPERTIES EXPORT_NAME camera_static)
set_target_properties(quorvex_camera PROPERTIES EXPORT_NAME camera)
# A static library of C++ code: whoever links it links the C++ runtime too.
set_target_properties(quorvex_camera_static PROPERTIES LINKER_LANGUAGE CXX)
target_link_options(quorvex_camera PRIVATE -Wl,--version-script=${_quorvex_camera_map} -Wl,--no-undefined)
add_library(Quorvex::camera ALIAS quorvex_camera)
add_library(Quorvex::camera_static ALIAS quorvex_camera_static)

install(TARGETS quorvex_camera quorvex_camera_static EXPORT QuorvexCameraTargets COMPONENT camera
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorvex DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT camera FILES_MATCHING PATTERN "*.h")
install(EXPORT QuorvexCameraTargets NAMESPACE Quorvex:: COMPONENT camera
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QuorvexCamera)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuorvexCameraConfig.cmake.in
  ${CMAKE_BINARY_DIR}/QuorvexCameraConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QuorvexCamera)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QuorvexCameraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QuorvexCameraConfig.cmake ${CMAKE_BINARY_DIR}/QuorvexCameraConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QuorvexCamera COMPONENT camera)

set(QUORVEX_CAMERA_PRIVATE_LIBS "-lstdc++ -lpthread")
if(NOT QUORVEX_ATOMIC64_BUILTIN)
  string(APPEND QUORVEX_CAMERA_PRIVATE_LIBS " -latomic")
endif()
# The pkg-config file finds the prefix from its own place, so that the tree
# works wherever it is installed (cmake --install --prefix DIR).
file(RELATIVE_PATH QUORVEX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUORVEX_PC_TO_PREFIX "${QUORVEX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvex-camera.pc.in ${CMAKE_BINARY_DIR}/quorvex-camera.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quorvex-camera.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT camera)
