# A program's --help text comes from its manual page source, so the two cannot drift:
# quorin_help_header(<target> <page> <header>) generates <header> from doc/man/<page>.src,
# defining kHelpText, and makes it includable by <target>.
set(QUORIN_PYTHON /usr/bin/python3 CACHE FILEPATH "Python 3 that runs the build's generators")
set(QUORIN_MAN_DIR ${CMAKE_CURRENT_LIST_DIR})

function(quorin_help_header target page header)
  set(src ${QUORIN_MAN_DIR}/${page}.src)
  set(outdir ${CMAKE_CURRENT_BINARY_DIR}/generated)
  add_custom_command(
    OUTPUT ${outdir}/${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outdir}
    COMMAND ${QUORIN_PYTHON} ${QUORIN_MAN_DIR}/mangen.py header ${src} -o ${outdir}/${header}
    DEPENDS ${src} ${QUORIN_MAN_DIR}/mangen.py
    COMMENT "Generating ${header} from ${page}.src"
    VERBATIM)
  target_sources(${target} PRIVATE ${outdir}/${header})
  target_include_directories(${target} PRIVATE ${outdir})
endfunction()
