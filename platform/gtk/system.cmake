# tarnwick_system: Linux's set of the core's system calls (platform/system.h). No GUI
# toolkit and no GLib; the core links it, as a Mac build would link its own set.
add_library(tarnwick_system STATIC "${CMAKE_CURRENT_LIST_DIR}/system_linux.cc")
target_include_directories(tarnwick_system PUBLIC ${PROJECT_SOURCE_DIR})
if(TARNWICK_PORTABLE_SYSTEM)
  target_compile_definitions(tarnwick_system PRIVATE TARNWICK_PORTABLE_SYSTEM)
endif()
target_link_libraries(tarnwick_core PUBLIC tarnwick_system)
