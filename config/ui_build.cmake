# The front end, built into the binary: `npm ci` when the lockfile changes, the Vite build into
# the build folder (never into ui/) when a UI source changes, then the generated table of
# Brotli-compressed files that both shells serve.
find_program(QUORVEL_NPM npm REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(QUORVEL_UI_DIR ${CMAKE_SOURCE_DIR}/ui)
set(QUORVEL_UI_BUILD ${CMAKE_BINARY_DIR}/ui)
set(QUORVEL_UI_DIST ${QUORVEL_UI_BUILD}/dist)
set(QUORVEL_PAGES_CPP ${CMAKE_BINARY_DIR}/generated/embedded_pages.cpp)

add_custom_command(
  OUTPUT ${QUORVEL_UI_BUILD}/npm-ci.stamp
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${QUORVEL_UI_DIR} -DNPM=${QUORVEL_NPM} -DSTAMP=${QUORVEL_UI_BUILD}/npm-ci.stamp
          -P ${CMAKE_SOURCE_DIR}/config/npm_ci.cmake
  DEPENDS ${QUORVEL_UI_DIR}/package.json ${QUORVEL_UI_DIR}/package-lock.json ${CMAKE_SOURCE_DIR}/config/npm_ci.cmake
  COMMENT "Checking the front end's packages")

file(GLOB_RECURSE QUORVEL_UI_SOURCES CONFIGURE_DEPENDS ${QUORVEL_UI_DIR}/src/*)
file(GLOB QUORVEL_UI_PAGES CONFIGURE_DEPENDS ${QUORVEL_UI_DIR}/*.html)
add_custom_command(
  OUTPUT ${QUORVEL_UI_BUILD}/dist.stamp
  COMMAND ${CMAKE_COMMAND} -E env QUORVEL_UI_OUT_DIR=${QUORVEL_UI_DIST} ${QUORVEL_NPM} run --silent build -- --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${QUORVEL_UI_BUILD}/dist.stamp
  WORKING_DIRECTORY ${QUORVEL_UI_DIR}
  DEPENDS ${QUORVEL_UI_SOURCES} ${QUORVEL_UI_PAGES} ${QUORVEL_UI_DIR}/vite.config.ts ${QUORVEL_UI_DIR}/prerender.ts
          ${QUORVEL_UI_DIR}/tsconfig.json
          ${QUORVEL_UI_BUILD}/npm-ci.stamp
  COMMENT "Building the front end")

add_executable(quorvel_embed_pages ${CMAKE_SOURCE_DIR}/config/embed/embed_pages.cpp)
target_link_libraries(quorvel_embed_pages PRIVATE PkgConfig::BROTLI)
add_custom_command(
  OUTPUT ${QUORVEL_PAGES_CPP}
  COMMAND quorvel_embed_pages ${QUORVEL_UI_DIST} ${QUORVEL_PAGES_CPP}
  DEPENDS quorvel_embed_pages ${QUORVEL_UI_BUILD}/dist.stamp
  COMMENT "Embedding the front end")
