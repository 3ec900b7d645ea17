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
