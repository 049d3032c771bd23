# The CMake package installed with tarsk, in tarsk/share/cmake/tarsk. Every
# path in it is relative to the package folder, so it holds wherever the
# package is installed.
include(CMakePackageConfigHelpers)

set(TARSK_CMAKE_INSTALL_DIR tarsk/share/cmake/tarsk)
configure_file("${CMAKE_CURRENT_LIST_DIR}/tarskConfig.cmake.in"
               "${CMAKE_CURRENT_BINARY_DIR}/tarskConfig.cmake" @ONLY)
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/tarskConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tarskConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/tarskConfigVersion.cmake"
        DESTINATION ${TARSK_CMAKE_INSTALL_DIR})
