# The window's page files (ui/) are compressed with Brotli at build time by a small host
# tool and linked into the agent as a table keyed by absolute path ("/index.html").
# Any change to a file in ui/ regenerates the table.
pkg_check_modules(QBROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
add_executable(embed_page_assets ${CMAKE_SOURCE_DIR}/tools/embed_page_assets.cpp)
target_link_libraries(embed_page_assets PRIVATE PkgConfig::QBROTLIENC)

file(GLOB QUELBRIN_PAGE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/*)
list(SORT QUELBRIN_PAGE_FILES)
set(QUELBRIN_PAGE_ARGS)
foreach(f IN LISTS QUELBRIN_PAGE_FILES)
  get_filename_component(name ${f} NAME)
  list(APPEND QUELBRIN_PAGE_ARGS "/${name}" ${f})
endforeach()

set(QUELBRIN_PAGE_TABLE ${CMAKE_BINARY_DIR}/generated/page_assets_table.cpp)
add_custom_command(
  OUTPUT ${QUELBRIN_PAGE_TABLE}
  COMMAND embed_page_assets ${QUELBRIN_PAGE_TABLE} ${QUELBRIN_PAGE_ARGS}
  DEPENDS embed_page_assets ${QUELBRIN_PAGE_FILES}
  COMMENT "Embedding the window's page files"
  VERBATIM)
target_sources(quelbrin_agent_lib PRIVATE ${QUELBRIN_PAGE_TABLE})
set_source_files_properties(${QUELBRIN_PAGE_TABLE} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
