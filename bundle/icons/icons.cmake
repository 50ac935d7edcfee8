# Ships the tray pictures in Contents/Icons, outside the server's resource tree (so the
# bundle check does not cover them and they can change without touching the server). Two
# layouts of the same files: flat, for hosts that look a name up in the folder itself (GTK's
# search path), and a hicolor tree, for hosts that treat the folder as a theme (KDE).
set(icon_source "${CMAKE_CURRENT_LIST_DIR}")
set(icon_destination "${TARNWICK_CONTENTS_DIR}/Icons")
set(icon_outputs "")

function(tarnwick_ship_icon source destination)
  add_custom_command(
    OUTPUT "${icon_destination}/${destination}"
    COMMAND "${CMAKE_COMMAND}" -E copy "${icon_source}/${source}" "${icon_destination}/${destination}"
    DEPENDS "${icon_source}/${source}"
    VERBATIM)
  set(icon_outputs ${icon_outputs} "${icon_destination}/${destination}" PARENT_SCOPE)
endfunction()

# The tray item's symbolic pictures, which hosts recolour: the SVGs by name, flat and in the
# theme, and renderings for hosts that only draw pixels, flat only (a PNG named -symbolic
# in a theme would be read as an encoded symbolic picture).
foreach(name org.tarnwick.Tarnwick-symbolic org.tarnwick.Tarnwick-attention-symbolic)
  tarnwick_ship_icon("${name}.svg" "${name}.svg")
  tarnwick_ship_icon("${name}.svg" "hicolor/scalable/apps/${name}.svg")
  foreach(size 22 32 48)
    tarnwick_ship_icon("${name}-${size}.png" "${name}-${size}.png")
  endforeach()
endforeach()
tarnwick_ship_icon("index.theme" "hicolor/index.theme")

add_custom_target(tarnwick_icons ALL DEPENDS ${icon_outputs})
