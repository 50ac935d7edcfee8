# Ships the application icon in Contents/Icons beside the tray pictures: the scalable
# drawing and PNGs rendered from it at the sizes desktops ask for, flat and in the hicolor
# tree. The program adds that folder to its icon theme's search path and names the icon
# for all its windows, so the window, the task switcher and About show it before (or
# without) the package installing it system-wide.
set(app_icon_name "org.tarnwick.Tarnwick")
set(app_icon_svg "${PROJECT_SOURCE_DIR}/packaging/${app_icon_name}.svg")
set(app_icon_destination "${TARNWICK_CONTENTS_DIR}/Icons")
set(app_icon_outputs "")

find_program(TARNWICK_RSVG_CONVERT rsvg-convert REQUIRED)

foreach(place "${app_icon_name}.svg" "hicolor/scalable/apps/${app_icon_name}.svg")
  add_custom_command(
    OUTPUT "${app_icon_destination}/${place}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${app_icon_svg}" "${app_icon_destination}/${place}"
    DEPENDS "${app_icon_svg}"
    VERBATIM)
  list(APPEND app_icon_outputs "${app_icon_destination}/${place}")
endforeach()

foreach(size 16 24 32 48 64 128 256)
  set(themed "${app_icon_destination}/hicolor/${size}x${size}/apps/${app_icon_name}.png")
  set(flat "${app_icon_destination}/${app_icon_name}-${size}.png")
  add_custom_command(
    OUTPUT "${themed}" "${flat}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${app_icon_destination}/hicolor/${size}x${size}/apps"
    COMMAND "${TARNWICK_RSVG_CONVERT}" -w ${size} -h ${size} "${app_icon_svg}" -o "${themed}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${themed}" "${flat}"
    DEPENDS "${app_icon_svg}"
    COMMENT "Rendering the application icon at ${size} pixels"
    VERBATIM)
  list(APPEND app_icon_outputs "${themed}" "${flat}")
endforeach()

add_custom_target(tarnwick_app_icon ALL DEPENDS ${app_icon_outputs})
