# What cmake --install puts under the prefix: the library, its headers, its
# CMake package and its pkg-config file; the program and its manual page, if
# built; and the documents, under the library's own name.
include(CMakePackageConfigHelpers)

# The library under lib/ (a Windows DLL under bin/), its headers under
# include/channels/, and a CMake package, so that find_package(channels
# CONFIG) gives channels::channel.
install(TARGETS channels_channel EXPORT channels_targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY library/include/channels ${PROJECT_BINARY_DIR}/include/channels
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(channels_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/channels)
install(EXPORT channels_targets NAMESPACE channels:: FILE channels-targets.cmake
        DESTINATION ${channels_package_dir})
configure_package_config_file(cmake/channels-config.cmake.in ${PROJECT_BINARY_DIR}/channels-config.cmake
                              INSTALL_DESTINATION ${channels_package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/channels-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/channels-config.cmake ${PROJECT_BINARY_DIR}/channels-config-version.cmake
        DESTINATION ${channels_package_dir})

# The pkg-config file, for builds that do not use CMake. It finds the prefix
# from where it lies (pkg-config's ${pcfiledir}), so it holds wherever the
# install puts it, cmake --install --prefix and DESTDIR included. A static
# library's users link what it needs; a shared one brings that itself.
set(channels_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH channels_pc_up /prefix/${channels_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" channels_pc_up "${channels_pc_up}")
set(channels_pc_prefix "\${pcfiledir}/${channels_pc_up}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(channels_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(channels_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(channels_pc_needs "")
if(WIN32)
  set(channels_pc_needs -lsynchronization)
endif()
get_target_property(channels_type channels_channel TYPE)
if(channels_type STREQUAL "SHARED_LIBRARY")
  set(channels_pc_libs "")
  set(channels_pc_private "${channels_pc_needs}")
else()
  set(channels_pc_libs "${channels_pc_needs}")
  set(channels_pc_private "")
endif()
configure_file(cmake/channels.pc.in ${PROJECT_BINARY_DIR}/channels.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/channels.pc DESTINATION ${channels_pc_dir})

# The program under bin/ and its manual page.
if(CHANNELS_PROGRAM)
  install(TARGETS channels RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_file(docs/channels.1.in ${PROJECT_BINARY_DIR}/channels.1 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/channels.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# The README, the documents it links to, the changelog and the licence, laid
# out as in the source tree, under doc/channels/ whoever includes the project
# (GNUInstallDirs names the doc folder for the first project that includes it).
if(channels_top_level)
  set(channels_doc_dir ${CMAKE_INSTALL_DOCDIR})
else()
  set(channels_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${PROJECT_NAME})
endif()
install(FILES README.md CHANGELOG.md LICENSE DESTINATION ${channels_doc_dir})
install(FILES docs/model-checking.md docs/performance.md docs/timeline.svg docs/handoff.svg docs/peers.svg
        DESTINATION ${channels_doc_dir}/docs)
