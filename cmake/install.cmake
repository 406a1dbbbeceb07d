# Install rules: header, library, import libraries, CMake package, pkg-config file and licence.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS tarvolo tarvolo_cxx EXPORT tarvoloTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/tarvolo.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY cxx/include/tarvolo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(WIN32)
    # An import library for MSVC's linker, made from the module definition.
    find_program(TARVOLO_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
    add_custom_command(OUTPUT tarvolo.lib
        COMMAND ${TARVOLO_DLLTOOL} --machine i386:x86-64 --dllname tarvolo.dll
            --input-def ${PROJECT_SOURCE_DIR}/exports/tarvolo.def --output-lib tarvolo.lib
        DEPENDS ${PROJECT_SOURCE_DIR}/exports/tarvolo.def
        COMMENT "Making the MSVC import library tarvolo.lib")
    add_custom_target(tarvolo_msvc_import_library ALL DEPENDS tarvolo.lib)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvolo.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tarvolo)
install(EXPORT tarvoloTargets NAMESPACE tarvolo:: DESTINATION ${config_dir})
configure_package_config_file(cmake/tarvoloConfig.cmake.in tarvoloConfig.cmake
    INSTALL_DESTINATION ${config_dir})
# The version file checks the platform, then the version as CMake's basic
# version file does (which also checks the pointer size).
write_basic_package_version_file(tarvoloVersionCheck.cmake COMPATIBILITY SameMajorVersion)
file(READ ${CMAKE_CURRENT_BINARY_DIR}/tarvoloVersionCheck.cmake tarvolo_version_check)
configure_file(cmake/tarvoloConfigVersion.cmake.in tarvoloConfigVersion.cmake @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvoloConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/tarvoloConfigVersion.cmake DESTINATION ${config_dir})

# The prefix is fixed when the file is installed, so that it names the
# prefix given to cmake --install.
install(CODE "
    set(PROJECT_VERSION ${PROJECT_VERSION})
    set(CMAKE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
    set(CMAKE_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/tarvolo.pc.in
        \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/tarvolo.pc @ONLY)
    message(STATUS \"Installing: \${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/tarvolo.pc\")
")
