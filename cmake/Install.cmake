# The installed layout: the executable in bin/, its resource folder in share/vantiro/resources,
# the desktop entry and the icons in the hicolor theme. The executable finds the resource
# folder relative to itself, so a copy installed under any prefix runs as the build tree does.
if(VANTIRO_FUZZ)
  return()
endif()
set(VANTIRO_RESOURCE_SOURCE ${PROJECT_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${VANTIRO_RESOURCE_SOURCE})
install(DIRECTORY ${VANTIRO_RESOURCE_SOURCE}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/vantiro/resources
        USE_SOURCE_PERMISSIONS)
# The version of the installed copy, beside its resources: an update package is this layout,
# so it names its own version in its signed bytes, and the installer takes only a package
# whose version is the one offered. It is the version the executable carries.
file(STRINGS ${PROJECT_SOURCE_DIR}/config/app_config.h vantiro_version_line REGEX "kVersion = \"")
string(REGEX MATCH "\"([^\"]+)\"" vantiro_version_quoted "${vantiro_version_line}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The version in config/app_config.h (${CMAKE_MATCH_1}) is not the project's "
                      "version (${PROJECT_VERSION}).")
endif()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/installed/version CONTENT "${PROJECT_VERSION}\n")
install(FILES ${PROJECT_BINARY_DIR}/installed/version DESTINATION ${CMAKE_INSTALL_DATADIR}/vantiro)
install(FILES ${PROJECT_SOURCE_DIR}/dist/linux/com.norvale.vantiro.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(pair "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
  string(REPLACE "=" ";" parts ${pair})
  list(GET parts 0 file)
  list(GET parts 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/config/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME com.norvale.vantiro.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/config/icons/vantiro.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME com.norvale.vantiro.svg)
