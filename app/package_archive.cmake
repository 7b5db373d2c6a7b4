# `package_archive`: the installable folder of the application (the stripped
# binary, manifest.json, html/, the model files and the ssd network) as one
# archive with the page's chart library, torvel_social_distance_<arch>.tar.gz
# in the build folder (without the network when SDM_WITH_SSD_NETWORK is OFF).
# A cross build names the camera's architecture (armhf) in SDM_PACKAGE_ARCH.
set(SDM_PACKAGE_ARCH ${CMAKE_SYSTEM_PROCESSOR} CACHE STRING
    "Architecture named in the package archive's file name")
set(SDM_ARCHIVE_ROOT ${CMAKE_BINARY_DIR}/package)
set(SDM_ARCHIVE_DIR ${SDM_ARCHIVE_ROOT}/torvel_social_distance)
set(SDM_ARCHIVE ${CMAKE_BINARY_DIR}/torvel_social_distance_${SDM_PACKAGE_ARCH}.tar.gz)
if(CMAKE_STRIP)
  set(copy_binary ${CMAKE_STRIP} -o ${SDM_ARCHIVE_DIR}/torvel_social_distance
                  $<TARGET_FILE:torvel_social_distance>)
else()
  set(copy_binary ${CMAKE_COMMAND} -E copy $<TARGET_FILE:torvel_social_distance>
                  ${SDM_ARCHIVE_DIR}/)
endif()
set(copy_network ${CMAKE_COMMAND} -E true)
if(SDM_WITH_SSD_NETWORK)
  set(network ${SDM_PACKAGE_DIR}/ssd_mobilenetv2_oidv4.weights)
  set(copy_network ${CMAKE_COMMAND} -E copy ${network} ${network}.sha256 ${SDM_ARCHIVE_DIR}/)
endif()
add_custom_target(package_archive
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${SDM_ARCHIVE_ROOT} ${SDM_ARCHIVE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SDM_ARCHIVE_DIR}
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_CURRENT_SOURCE_DIR} -DDST=${SDM_ARCHIVE_DIR}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/stage_package.cmake
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${SDM_PACKAGE_DIR}/html/vendor
          ${SDM_ARCHIVE_DIR}/html/vendor
  COMMAND ${copy_network}
  COMMAND ${copy_binary}
  COMMAND ${CMAKE_COMMAND} -E chdir ${SDM_ARCHIVE_ROOT}
          ${CMAKE_COMMAND} -E tar czf ${SDM_ARCHIVE} "--mtime=2000-01-01 00:00:00 UTC"
          torvel_social_distance
  DEPENDS torvel_social_distance stage_package
  COMMENT "Packing ${SDM_ARCHIVE}"
  VERBATIM)
if(SDM_WITH_SSD_NETWORK)
  add_dependencies(package_archive ssd_network)
endif()
