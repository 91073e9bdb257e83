# What `cmake --install` puts under the prefix: the programs, the engine's
# static libraries with their headers, a CMake package (find_package(Kestrune)
# with Kestrune:: targets), a pkg-config file, the kestrune(1) man page and
# the bash completion, both made by the built kestrune itself.
include(CMakePackageConfigHelpers)

set(kestrune_libraries PlatformSystem PlatformML PlatformAudio PlatformNet OrvaneCore Kestrune)
# Installed, the archives carry the project's name (libkestrune-platform-ml.a);
# the CMake package keeps the target names under Kestrune::.
set_target_properties(Kestrune PROPERTIES OUTPUT_NAME kestrune)
set_target_properties(OrvaneCore PROPERTIES OUTPUT_NAME kestrune-orvanecore)
foreach(part System ML Audio Net)
  string(TOLOWER ${part} lower)
  set_target_properties(Platform${part} PROPERTIES OUTPUT_NAME kestrune-platform-${lower})
endforeach()
set_target_properties(kestrune_options PROPERTIES EXPORT_NAME options)

install(TARGETS kestrune kestrune-convert ZandrelANEHelper caretpeek
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${kestrune_libraries} kestrune_options EXPORT KestruneExports
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Headers keep the repository's layout, so that the includes written from the
# repository root work unchanged.
foreach(folder Kestrune OrvaneCore Platform/System Platform/ML Platform/Audio Platform/Net)
  get_filename_component(parent ${folder} DIRECTORY)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kestrune/${parent}
          FILES_MATCHING PATTERN "*.hpp")
endforeach()

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Kestrune)
install(EXPORT KestruneExports NAMESPACE Kestrune:: DESTINATION ${package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KestruneConfig.cmake.in
  ${PROJECT_BINARY_DIR}/KestruneConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/KestruneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/KestruneConfig.cmake
              ${PROJECT_BINARY_DIR}/KestruneConfigVersion.cmake
              ${CMAKE_CURRENT_LIST_DIR}/KestruneLibraryDependencies.cmake
        DESTINATION ${package_dir})

# The pkg-config file finds the prefix from its own place, so that an
# installation can be moved.
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pkgconfig_to_prefix /${pkgconfig_dir} /)
string(REGEX REPLACE "/$" "" pkgconfig_to_prefix "${pkgconfig_to_prefix}")
list(JOIN kestrune_pkg_requires " " pkgconfig_requires)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrune.pc.in ${PROJECT_BINARY_DIR}/kestrune.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kestrune.pc DESTINATION ${pkgconfig_dir})

# The man page and the completion script come from the program's own manual
# and command table, so they never drift from it.
set(docs_dir ${PROJECT_BINARY_DIR}/docs)
add_custom_command(
  OUTPUT ${docs_dir}/kestrune.1 ${docs_dir}/kestrune.bash
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:kestrune> -DOUTPUT_DIR=${docs_dir}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_CURRENT_LIST_DIR}/KestruneDocs.cmake
  DEPENDS kestrune ${CMAKE_CURRENT_LIST_DIR}/KestruneDocs.cmake
  COMMENT "Writing the kestrune man page and bash completion")
if(kestrune_sanitized)
  set(docs_by_default "")
else()
  set(docs_by_default ALL)
endif()
add_custom_target(kestrune-docs ${docs_by_default}
                  DEPENDS ${docs_dir}/kestrune.1 ${docs_dir}/kestrune.bash)
install(FILES ${docs_dir}/kestrune.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${docs_dir}/kestrune.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME kestrune)
