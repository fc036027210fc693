# The program's libraries, one per layer of src/web and the app on top, each
# linked only to the layers beneath it:
#
#   web_base   descriptors, paths, the logger, machine facts
#   web_codec  pure formats: heads, framing, ranges, dates, media types, ...
#   web_net    event loops, streams, TLS, the pool, reads that never block a loop
#   web_http   the response writer, the router, the HTTP/1.1 session, the server
#   web_serve  files, directories, forms and syncs
#   brimapp    the drop server itself (src/*.cpp but main.cpp)
#
# A layer sees only its own headers and those beneath it: each has an include
# root of its own in the build tree, where web/<layer> links to src/web/<layer>.
# So an include that runs back up ("web/http/router.hpp" from net, say) names
# a file that does not exist for that library, and the build fails.
#
# brimlet_layers(ROOT) makes the targets; ROOT is the project's top directory.
# The program and the fuzz build both call it.
set(BRIMLET_LAYERS base codec net http serve)

function(brimlet_layers root)
  set(below "")
  foreach(layer ${BRIMLET_LAYERS})
    set(includeRoot ${CMAKE_CURRENT_BINARY_DIR}/layers/${layer})
    file(MAKE_DIRECTORY ${includeRoot}/web)
    file(CREATE_LINK ${root}/src/web/${layer} ${includeRoot}/web/${layer} SYMBOLIC)
    file(GLOB sources CONFIGURE_DEPENDS ${root}/src/web/${layer}/*.cpp)
    add_library(web_${layer} STATIC ${sources})
    target_include_directories(web_${layer} PUBLIC ${includeRoot})
    target_link_libraries(web_${layer} PUBLIC ${below})
    set(below web_${layer})
  endforeach()
  target_compile_definitions(web_base PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
  target_link_libraries(web_base PUBLIC Threads::Threads)
  target_link_libraries(web_codec PUBLIC Boost::boost)
  target_link_libraries(web_net PUBLIC Boost::context OpenSSL::SSL OpenSSL::Crypto)

  # The drop server: configuration, token store, the handlers, free names,
  # the send page and the address's QR code.
  file(GLOB sources CONFIGURE_DEPENDS ${root}/src/*.cpp)
  list(REMOVE_ITEM sources ${root}/src/main.cpp)
  include(${root}/cmake/send_page.cmake)
  brimlet_send_page(${root})
  add_library(brimapp STATIC ${sources} ${SEND_PAGE_SOURCE})
  target_include_directories(brimapp PUBLIC ${root}/src)
  target_link_libraries(brimapp PUBLIC web_serve qrencode::qrencode)
endfunction()
