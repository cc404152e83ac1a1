# qorb_subsystem(<name> [DEPS lib...]): one static library of every .cpp below
# the calling folder (main.cpp excluded), so a new source file needs no edit here.
function(qorb_subsystem name)
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER src EXCLUDE REGEX ".*/main\\.cpp$")
  if(src)
    add_library(${name} STATIC ${src})
    target_link_libraries(${name} PUBLIC ${Q_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${Q_DEPS} Threads::Threads)
  endif()
endfunction()
