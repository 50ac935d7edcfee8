# The desktop backend's non-GUI half: GLib main loop, libsoup HTTP, child processes. ui.cmake
# adds the GTK and WebKit half to the same two targets:
# - tarnwick_gtk_objects: an object library, so tests link the real backend directly;
# - tarnwick_gtk: the module desktop mode loads, Tarnwick.app/Contents/Frameworks/libtarnwick-gtk.so.
# A build without the desktop backend (command mode only) has neither.
if(NOT TARNWICK_BUILD_DESKTOP)
  return()
endif()

add_library(tarnwick_gtk_objects OBJECT
  backend.cc
  glib_loop.cc
  posix_processes.cc
  soup_http.cc
)
target_include_directories(tarnwick_gtk_objects PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tarnwick_gtk_objects PUBLIC PkgConfig::GIO PkgConfig::SOUP Threads::Threads)

add_library(tarnwick_gtk MODULE)
target_link_libraries(tarnwick_gtk PRIVATE tarnwick_gtk_objects)
set_target_properties(tarnwick_gtk PROPERTIES
  PREFIX "lib"
  OUTPUT_NAME "tarnwick-gtk"
  LIBRARY_OUTPUT_DIRECTORY "${TARNWICK_CONTENTS_DIR}/Frameworks"
)
