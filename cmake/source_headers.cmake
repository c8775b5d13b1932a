# velmora_source_headers(SOURCE DIR...): the C library headers in DIR... for the one source file
# that includes them, as system headers like a target's SYSTEM include directories. Directories
# the compiler searches anyway are left out, as CMake leaves them out for targets: naming one
# with -isystem would move it ahead of the C++ library's own wrappers.
function(velmora_source_headers source)
  foreach(dir IN LISTS ARGN)
    if(NOT dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
      set_property(SOURCE ${source} APPEND PROPERTY COMPILE_OPTIONS -isystem ${dir})
    endif()
  endforeach()
endfunction()
