# Project-wide compiler settings: warnings everywhere, errors and sanitizers in the test build.
add_compile_options(-Wall -Wextra -Wpedantic)
if(QVX_WERROR)
  add_compile_options(-Werror)
endif()

if(QVX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# qvx_library(name SOURCES... [DEPS ...]): one static library per subsystem folder.
function(qvx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# qvx_sources_complete([PATTERN glob] [FILES...]), called after a folder's targets: every file of
# the folder that matches the pattern (default *.cpp) is a source of one of the folder's targets
# or one of FILES (sources of targets that this configuration leaves out). A file in no list
# would be built by nothing: a test that silently never runs, or code that is silently not linked.
function(qvx_sources_complete)
  cmake_parse_arguments(ARG "" "PATTERN" "" ${ARGN})
  if(NOT ARG_PATTERN)
    set(ARG_PATTERN "*.cpp")
  endif()
  set(listed ${ARG_UNPARSED_ARGUMENTS})
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
      if(IS_ABSOLUTE ${source})
        file(RELATIVE_PATH source ${CMAKE_CURRENT_SOURCE_DIR} ${source})
      endif()
      list(APPEND listed ${source})
    endforeach()
  endforeach()
  file(GLOB present RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_PATTERN})
  foreach(file IN LISTS present)
    if(NOT file IN_LIST listed)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${file} is in no source list of its folder")
    endif()
  endforeach()
endfunction()
