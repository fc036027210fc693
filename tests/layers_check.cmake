# Checks the layers' include roots (cmake/layers.cmake) from the compiler's
# side, header by header, so that no header escapes because no source of its
# layer happens to include it:
#   - every header of a layer compiles on its own with that layer's roots
#     alone (its own and those beneath);
#   - a header of the layer above does not: the include names no file.
#
#   cmake -DCXX=... -DLAYERS="base;codec;..." -DROOTS=<build>/layers
#         -DSOURCE=<project>/src/web -DFLAGS="..." -P layers_check.cmake
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(failures 0)
set(seen "")
list(LENGTH LAYERS count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET LAYERS ${i} layer)
  list(APPEND seen ${layer})
  set(includes "")
  foreach(l ${seen})
    list(APPEND includes -I${ROOTS}/${l})
  endforeach()
  file(GLOB headers RELATIVE ${SOURCE}/${layer} ${SOURCE}/${layer}/*.hpp)
  foreach(h ${headers})
    file(WRITE ${ROOTS}/check.cpp "#include \"web/${layer}/${h}\"\n")
    execute_process(COMMAND ${CXX} ${flags} ${includes} -fsyntax-only ${ROOTS}/check.cpp
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message("web/${layer}/${h} does not build with the roots of ${layer} alone:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endforeach()
  if(i LESS last)
    math(EXPR up "${i} + 1")
    list(GET LAYERS ${up} above)
    file(GLOB aboveHeaders RELATIVE ${SOURCE}/${above} ${SOURCE}/${above}/*.hpp)
    list(GET aboveHeaders 0 h)
    file(WRITE ${ROOTS}/check.cpp "#include \"web/${above}/${h}\"\n")
    execute_process(COMMAND ${CXX} ${flags} ${includes} -fsyntax-only ${ROOTS}/check.cpp
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(rc EQUAL 0 OR NOT err MATCHES "No such file or directory")
      message("web/${above}/${h} builds from ${layer}, which lies beneath it:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
file(REMOVE ${ROOTS}/check.cpp)
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failures")
endif()
