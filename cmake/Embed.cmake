# vantiro_embed(TARGET <library> NAMESPACE <c++ namespace> HEADER <include name>
#               ENTRIES <symbol>=<file>[:brotli] ...)
# Makes a static library whose generated source holds the bytes of each file (Brotli at
# quality 11 with ":brotli"), with accessors declared in the generated header HEADER
# (e.g. "assets/embedded.h"), included by the library's users under that name. Relative
# file names are taken from the calling folder. The files are dependencies of the generated
# source, so editing one re-runs the tool.

# Captured here: inside the function CMAKE_CURRENT_LIST_DIR names the caller's folder.
set(VANTIRO_EMBED_TOOL_SOURCE ${CMAKE_CURRENT_LIST_DIR}/../tools/embed/embed.cpp)

function(vantiro_embed)
  cmake_parse_arguments(E "" "TARGET;NAMESPACE;HEADER" "ENTRIES" ${ARGN})
  if(NOT E_TARGET OR NOT E_NAMESPACE OR NOT E_HEADER OR NOT E_ENTRIES)
    message(FATAL_ERROR "vantiro_embed needs TARGET, NAMESPACE, HEADER and ENTRIES")
  endif()

  # The tool is made once, the first time a folder embeds something.
  if(NOT TARGET vantiro_embed_tool)
    add_executable(vantiro_embed_tool ${VANTIRO_EMBED_TOOL_SOURCE})
    set_target_properties(vantiro_embed_tool PROPERTIES OUTPUT_NAME vantiro-embed
      RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)
    target_link_libraries(vantiro_embed_tool PRIVATE PkgConfig::BROTLI)
    vantiro_warnings(vantiro_embed_tool)
  endif()

  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/${E_TARGET}_embed)
  set(out_h ${gen_dir}/${E_HEADER})
  set(out_cpp ${gen_dir}/${E_TARGET}_embed.cpp)
  set(args)
  set(inputs)
  foreach(entry IN LISTS E_ENTRIES)
    if(NOT entry MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
      message(FATAL_ERROR "vantiro_embed: entry '${entry}' is not <symbol>=<file>[:brotli]")
    endif()
    set(symbol ${CMAKE_MATCH_1})
    set(file ${CMAKE_MATCH_2})
    set(suffix "")
    if(file MATCHES "^(.+):brotli$")
      set(file ${CMAKE_MATCH_1})
      set(suffix ":brotli")
    endif()
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "vantiro_embed: ${file} does not exist")
    endif()
    list(APPEND args "${symbol}=${file}${suffix}")
    list(APPEND inputs ${file})
  endforeach()

  get_filename_component(out_h_dir ${out_h} DIRECTORY)
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_h_dir}
    COMMAND vantiro_embed_tool ${out_cpp} ${out_h} ${E_NAMESPACE} ${E_HEADER} ${args}
    DEPENDS vantiro_embed_tool ${inputs}
    COMMENT "Embedding files into ${E_TARGET}"
    VERBATIM)
  add_library(${E_TARGET} STATIC ${out_cpp} ${out_h})
  target_include_directories(${E_TARGET} PUBLIC ${gen_dir})
  set_target_properties(${E_TARGET} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
