# Makes DESTINATION a copy of SOURCE: entries gone from SOURCE (or of another kind there)
# are removed, then everything is copied over with its permissions, so the tool stays
# executable. Files whose timestamp already matches are left alone.
#
#   cmake -DSOURCE=<dir> -DDESTINATION=<dir> -P sync_resources.cmake

file(MAKE_DIRECTORY "${DESTINATION}")

file(GLOB_RECURSE present LIST_DIRECTORIES true RELATIVE "${DESTINATION}" "${DESTINATION}/*")
foreach(rel IN LISTS present)
  set(target "${DESTINATION}/${rel}")
  # An earlier removal of a parent folder may have taken this entry already.
  if(NOT EXISTS "${target}" AND NOT IS_SYMLINK "${target}")
    continue()
  endif()
  set(origin "${SOURCE}/${rel}")
  if(NOT EXISTS "${origin}" AND NOT IS_SYMLINK "${origin}")
    file(REMOVE_RECURSE "${target}")
  elseif(IS_DIRECTORY "${origin}" AND NOT IS_DIRECTORY "${target}")
    file(REMOVE "${target}")
  elseif(NOT IS_DIRECTORY "${origin}" AND IS_DIRECTORY "${target}")
    file(REMOVE_RECURSE "${target}")
  endif()
endforeach()

if(IS_DIRECTORY "${SOURCE}")
  file(COPY "${SOURCE}/" DESTINATION "${DESTINATION}")
endif()
