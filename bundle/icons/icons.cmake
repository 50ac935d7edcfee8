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
# in a theme would be read as an encoded symbolic picture). The renderings cover every
# size the count's picture is drawn in (kCountPictureSizes), so the program itself never
# loads an SVG renderer, several MiB of code, to draw its tray pictures.
find_program(TARNWICK_RSVG_CONVERT rsvg-convert REQUIRED)
foreach(name org.tarnwick.Tarnwick-symbolic org.tarnwick.Tarnwick-attention-symbolic)
  tarnwick_ship_icon("${name}.svg" "${name}.svg")
  tarnwick_ship_icon("${name}.svg" "hicolor/scalable/apps/${name}.svg")
  foreach(size 16 22 24 32 48 64)
    set(rendering "${icon_destination}/${name}-${size}.png")
    add_custom_command(
      OUTPUT "${rendering}"
      COMMAND "${TARNWICK_RSVG_CONVERT}" -w ${size} -h ${size} "${icon_source}/${name}.svg" -o "${rendering}"
      DEPENDS "${icon_source}/${name}.svg"
      COMMENT "Rendering ${name} at ${size} pixels"
      VERBATIM)
    list(APPEND icon_outputs "${rendering}")
  endforeach()
endforeach()
tarnwick_ship_icon("index.theme" "hicolor/index.theme")

add_custom_target(tarnwick_icons ALL DEPENDS ${icon_outputs})
