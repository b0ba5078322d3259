# The page's asset table (generated/page_files.cpp, see cmake/embed_page.py). The development
# configuration compiles in no page file: its table is empty and the page comes from the dev server.
# The release configuration builds src/ with Vite into page/ of the build tree whenever a file under
# src/ changes, and compiles those files in.
set(QELVAR_PAGE_TABLE ${PROJECT_BINARY_DIR}/generated/page_files.cpp)
set(embed_page ${PROJECT_SOURCE_DIR}/cmake/embed_page.py)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

if(NOT QELVAR_RELEASE)
  add_custom_command(OUTPUT ${QELVAR_PAGE_TABLE}
    COMMAND Python3::Interpreter ${embed_page} ${QELVAR_PAGE_TABLE}
    DEPENDS ${embed_page}
    COMMENT "Writing the development configuration's empty asset table" VERBATIM)
  return()
endif()

# The Node that scripts/setup installs first (tools/node-env.sh says why), else the machine's.
find_program(QELVAR_VITE_NODE node HINTS ${PROJECT_SOURCE_DIR}/tools/node/bin NO_CACHE REQUIRED)
set(QELVAR_PAGE_DIST ${PROJECT_BINARY_DIR}/page)
file(GLOB_RECURSE page_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*)
add_custom_command(OUTPUT ${QELVAR_PAGE_TABLE}
  COMMAND ${QELVAR_VITE_NODE} node_modules/vite/bin/vite.js build --outDir ${QELVAR_PAGE_DIST}
          --emptyOutDir --logLevel warn
  COMMAND Python3::Interpreter ${embed_page} ${QELVAR_PAGE_TABLE} ${QELVAR_PAGE_DIST}
  DEPENDS ${page_sources} ${embed_page} vite.config.js package-lock.json
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Building the page with Vite and compiling it in" VERBATIM)
