# tarnwick_host: what command mode needs from Linux. Linked into the executable; no GUI
# toolkit, no GLib. The desktop backend's loader (dlopen only) joins it from ui.cmake.
add_library(tarnwick_host STATIC
  "${CMAKE_CURRENT_LIST_DIR}/host_linux.cc"
  "${CMAKE_CURRENT_LIST_DIR}/listeners_linux.cc")
target_link_libraries(tarnwick_host PUBLIC tarnwick_core PRIVATE PkgConfig::PLIST)
