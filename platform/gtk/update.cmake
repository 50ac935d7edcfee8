# tarnwick_update_host: the updater's downloads (libsoup and GIO, no GTK) and its Linux
# file-system specifics. Linked into the tarnwick-update helper, never into the main
# executable or the desktop module.
if(NOT TARNWICK_BUILD_DESKTOP)
  return()
endif()
add_library(tarnwick_update_host STATIC
  "${CMAKE_CURRENT_LIST_DIR}/soup_download.cc"
  "${CMAKE_CURRENT_LIST_DIR}/update_host_linux.cc")
target_include_directories(tarnwick_update_host PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnwick_update_host PUBLIC PkgConfig::SOUP PkgConfig::GIO)
