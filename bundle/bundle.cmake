# tarnwick_add_bundle(<target> APP_DIR <dir> RESOURCES <dir> VERIFY <ON|OFF>)
#
# Assembles <dir>/Contents: the executable MacOS/Tarnwick (built as <target>), Info.plist,
# and Resources copied from the given tree. The manifest table compiled into the executable
# is generated from the copied files, so it always describes what was packaged. Adding,
# removing or changing a packaged file re-copies the tree and regenerates the table.

function(tarnwick_add_bundle target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "APP_DIR;RESOURCES;VERIFY" "")
  set(bundle_dir "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  set(contents "${arg_APP_DIR}/Contents")
  set(destination "${contents}/Resources")
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${target}.dir-bundle")
  file(MAKE_DIRECTORY "${work}")

  # Hidden files are packaged too; the glob sees them.
  file(GLOB_RECURSE packaged CONFIGURE_DEPENDS LIST_DIRECTORIES false
       RELATIVE "${arg_RESOURCES}" "${arg_RESOURCES}/*")

  # The list of packaged names, rewritten only when it changes: a file added or removed
  # makes it newer than the copy, which then runs again.
  string(JOIN "\n" listing ${packaged})
  set(listing_file "${work}/packaged.txt")
  set(old_listing "")
  if(EXISTS "${listing_file}")
    file(READ "${listing_file}" old_listing)
  endif()
  if(NOT old_listing STREQUAL listing)
    file(WRITE "${listing_file}" "${listing}")
  endif()

  list(TRANSFORM packaged PREPEND "${arg_RESOURCES}/" OUTPUT_VARIABLE packaged_sources)
  set(stamp "${work}/resources.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${arg_RESOURCES}" "-DDESTINATION=${destination}"
            -P "${bundle_dir}/sync_resources.cmake"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS "${listing_file}" ${packaged_sources} "${bundle_dir}/sync_resources.cmake"
    COMMENT "Copying the packaged resources into ${destination}"
    VERBATIM)

  set(empty_flag "")
  if(NOT arg_VERIFY)
    set(empty_flag "--empty")
  endif()
  set(table "${work}/bundled_manifest.cc")
  add_custom_command(
    OUTPUT "${table}"
    COMMAND tarnwick_manifest_gen "${destination}" "${table}" ${empty_flag}
    DEPENDS "${stamp}" tarnwick_manifest_gen
    COMMENT "Hashing the packaged resources for ${target}"
    VERBATIM)

  # The table is compiled once, and every program of the bundle links the same object.
  add_library(${target}_manifest OBJECT "${table}")
  target_link_libraries(${target}_manifest PRIVATE tarnwick_core)
  set(${target}_MANIFEST "${target}_manifest" PARENT_SCOPE)

  add_executable(${target} "${PROJECT_SOURCE_DIR}/launcher/main.cc")
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME Tarnwick
    RUNTIME_OUTPUT_DIRECTORY "${contents}/MacOS")
  target_link_libraries(${target} PRIVATE ${target}_manifest tarnwick_core tarnwick_host)
  if(TARGET tarnwick_gtk)
    add_dependencies(${target} tarnwick_gtk)
  endif()

  # The updater's helper travels in every bundle beside the executable, with the same
  # manifest table, so a freshly unpacked bundle can be asked to check itself.
  if(TARGET tarnwick_update AND TARGET tarnwick_update_host)
    add_executable(${target}_update "${PROJECT_SOURCE_DIR}/update/update_main.cc")
    set_target_properties(${target}_update PROPERTIES
      OUTPUT_NAME tarnwick-update
      RUNTIME_OUTPUT_DIRECTORY "${contents}/MacOS")
    target_link_libraries(${target}_update PRIVATE ${target}_manifest tarnwick_update tarnwick_update_host
                          tarnwick_core tarnwick_host)
    add_dependencies(${target} ${target}_update)
  endif()

  set(plist_version "${PROJECT_VERSION}")
  set(plist_identifier "${TARNWICK_BUNDLE_ID}")
  set(plist_update_key "${TARNWICK_UPDATE_PUBLIC_KEY}")
  set(plist_update_feed "${TARNWICK_UPDATE_FEED_URL}")
  foreach(var plist_version plist_identifier plist_update_key plist_update_feed)
    string(REPLACE "&" "&amp;" ${var} "${${var}}")
    string(REPLACE "<" "&lt;" ${var} "${${var}}")
    string(REPLACE ">" "&gt;" ${var} "${${var}}")
  endforeach()
  set(TARNWICK_PLIST_VERSION "${plist_version}")
  set(TARNWICK_PLIST_IDENTIFIER "${plist_identifier}")
  # The update entry appears only when a packager gives the feed's public key; without it
  # the program offers no update check at all.
  set(TARNWICK_PLIST_UPDATE_ENTRY "")
  if(NOT plist_update_key STREQUAL "")
    set(TARNWICK_PLIST_UPDATE_ENTRY
        "\t<key>TarnwickUpdatePublicKey</key>\n\t<string>${plist_update_key}</string>\n")
  endif()
  if(NOT plist_update_feed STREQUAL "")
    string(APPEND TARNWICK_PLIST_UPDATE_ENTRY
        "\t<key>TarnwickUpdateFeedURL</key>\n\t<string>${plist_update_feed}</string>\n")
  endif()
  configure_file("${bundle_dir}/Info.plist.in" "${contents}/Info.plist" @ONLY)
endfunction()
