# zorvi_embed_resource(<output variable> <input file> <namespace> <function>)
# Generates, at build time, a C++ source that defines `std::string_view <namespace>::<function>()`
# returning the input file's bytes, and stores its path in the output variable; add that source
# to the library that declares the function.
set(ZORVI_EMBED_RESOURCE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_resource.cmake)

function(zorvi_embed_resource output input namespace function)
  get_filename_component(name ${input} NAME)
  string(MAKE_C_IDENTIFIER ${name} stem)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${stem}.cpp)
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${generated}
            -DNAMESPACE=${namespace} -DFUNCTION=${function}
            -P ${ZORVI_EMBED_RESOURCE_SCRIPT}
    DEPENDS ${input} ${ZORVI_EMBED_RESOURCE_SCRIPT}
    COMMENT "Embedding ${name}"
    VERBATIM)
  set(${output} ${generated} PARENT_SCOPE)
endfunction()
