# zorvi_include_root(<target> <spelling> [HEADERS_ONLY])
#
# Gives a library exactly one include root of its own: a folder in the build tree in which
# <spelling> (for example casement/core) is a link to the library's source folder. Sources keep
# spelling includes from the top ("casement/core/app.hpp"), but a library only sees the roots of
# itself and of what it links, so a header of a higher layer is not found at all.
#
# HEADERS_ONLY links each header of the folder on its own instead of the folder, for a library
# whose folder also holds the folders of other libraries (src/foundation holds url/ and http/).
function(zorvi_include_root target spelling)
  cmake_parse_arguments(ARG "HEADERS_ONLY" "" "" ${ARGN})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  set(link ${root}/${spelling})
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  if(ARG_HEADERS_ONLY)
    file(MAKE_DIRECTORY ${link})
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
    foreach(header IN LISTS headers)
      get_filename_component(name ${header} NAME)
      file(CREATE_LINK ${header} ${link}/${name} SYMBOLIC)
    endforeach()
  else()
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${link} SYMBOLIC)
  endif()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
