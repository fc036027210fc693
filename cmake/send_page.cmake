# The send page, written as HTML in src/send_page.html, goes into the binary
# as bytes (at most 32 KiB). brimlet_send_page(ROOT) sets SEND_PAGE_SOURCE to
# the generated source, remade when the page changes; ROOT is the project's
# top directory. The program and the fuzz build both use it.
function(brimlet_send_page root)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/send_page_html.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${root}/src/send_page.html -DOUTPUT=${out}
            -DFUNCTION=sendPageHtml -DMAX_BYTES=32768 -P ${root}/cmake/embed.cmake
    DEPENDS ${root}/src/send_page.html ${root}/cmake/embed.cmake
    COMMENT "Building in src/send_page.html")
  set(SEND_PAGE_SOURCE ${out} PARENT_SCOPE)
endfunction()
