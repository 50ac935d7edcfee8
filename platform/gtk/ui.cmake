# The desktop backend's GTK and WebKit half: the application object, the window, the web
# view, the main menu and the login service. It joins the two targets backend.cmake makes,
# and the executable gets the few lines that load the module.
if(TARGET tarnwick_gtk_objects)
  target_sources(tarnwick_gtk_objects PRIVATE
    "${CMAKE_CURRENT_LIST_DIR}/gtk_activation.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_appearance.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_card.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_downloads.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_drawing.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_file_portal.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_login_service.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_menu.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_navigation.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_notifications.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_sender.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_service_unit.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_status_item.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_dbusmenu.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_tray_pictures.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_session_bus.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_tray.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_ui.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_update_dialogs.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_web_view.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_window.cc"
    "${CMAKE_CURRENT_LIST_DIR}/gtk_workspace.cc"
    "${CMAKE_CURRENT_LIST_DIR}/render_nodes_linux.cc"
    "${CMAKE_CURRENT_LIST_DIR}/sandbox_probe_linux.cc"
  )
  target_link_libraries(tarnwick_gtk_objects PUBLIC PkgConfig::GTK PkgConfig::WEBKIT PkgConfig::GTK_LAYER_SHELL ${CMAKE_DL_LIBS})
  # The module exports one symbol; everything it is built from stays hidden.
  set_target_properties(tarnwick_gtk_objects PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
  )
endif()

if(TARGET tarnwick_gtk)
  target_sources(tarnwick_gtk PRIVATE "${CMAKE_CURRENT_LIST_DIR}/backend_module.cc")
  set_target_properties(tarnwick_gtk PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
  )
  # The module must stand on its own: no symbol of the core may be left for the
  # executable to provide.
  target_link_options(tarnwick_gtk PRIVATE
    "LINKER:--no-undefined"
    "LINKER:--version-script=${CMAKE_CURRENT_LIST_DIR}/gtk_module.map"
  )
  set_property(TARGET tarnwick_gtk APPEND PROPERTY LINK_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/gtk_module.map")
endif()

if(TARGET tarnwick_host)
  target_sources(tarnwick_host PRIVATE "${CMAKE_CURRENT_LIST_DIR}/backend_loader_linux.cc")
  target_link_libraries(tarnwick_host PRIVATE ${CMAKE_DL_LIBS})
endif()

# The web-process extensions. WebKit loads every shared object of
# Contents/Frameworks/webextensions into each web process it starts. The first names the frame
# behind each script message.
if(TARGET tarnwick_gtk)
  pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
  add_library(tarnwick_sender_extension MODULE "${CMAKE_CURRENT_LIST_DIR}/sender_extension.cc"
    "${CMAKE_CURRENT_LIST_DIR}/request_guard.cc"
    "${CMAKE_CURRENT_LIST_DIR}/guarded_address.cc")
  target_include_directories(tarnwick_sender_extension PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(tarnwick_sender_extension PRIVATE PkgConfig::WEBKIT_EXTENSION)
  set_target_properties(tarnwick_sender_extension PROPERTIES
    PREFIX "lib"
    OUTPUT_NAME "tarnwick-sender"
    LIBRARY_OUTPUT_DIRECTORY "${TARNWICK_CONTENTS_DIR}/Frameworks/webextensions"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
  )
  target_link_options(tarnwick_sender_extension PRIVATE "LINKER:--no-undefined")
  add_dependencies(tarnwick_gtk tarnwick_sender_extension)

  # Its neighbour, which hands the memory the start left behind back to the system once the
  # server's page has loaded.
  add_library(tarnwick_memory_extension MODULE "${CMAKE_CURRENT_LIST_DIR}/memory_extension.cc")
  target_link_libraries(tarnwick_memory_extension PRIVATE PkgConfig::WEBKIT_EXTENSION)
  set_target_properties(tarnwick_memory_extension PROPERTIES
    PREFIX "lib"
    OUTPUT_NAME "tarnwick-memory"
    LIBRARY_OUTPUT_DIRECTORY "${TARNWICK_CONTENTS_DIR}/Frameworks/webextensions"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
  )
  target_link_options(tarnwick_memory_extension PRIVATE "LINKER:--no-undefined")
  add_dependencies(tarnwick_gtk tarnwick_memory_extension)
endif()
