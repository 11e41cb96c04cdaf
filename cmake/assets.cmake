# Embedded front-end assets. The front end's build output (PELORINE_FRONTEND_DIST)
# is turned into a compiled-in table by tools/assetgen; when the front end's
# sources exist, `npm run build` runs first. Without a front end the product
# embeds the shell's test page so that the program still starts.

set(PELORINE_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(PELORINE_FRONTEND_DIST ${PELORINE_FRONTEND_DIR}/dist CACHE PATH "Front-end build output embedded in the program")
set(PELORINE_FIXTURE_PAGE ${CMAKE_SOURCE_DIR}/tests/fixtures/page)

# Host tool; never built with sanitizers so that the build step stays fast.
add_executable(pelorine_assetgen ${CMAKE_SOURCE_DIR}/tools/assetgen/assetgen.cpp)
target_compile_options(pelorine_assetgen PRIVATE -fno-sanitize=all)
target_link_options(pelorine_assetgen PRIVATE -fno-sanitize=all)
target_link_libraries(pelorine_assetgen PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)

set(PELORINE_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)

# pelorine_embed_assets(<target> <dist dir> <function> DEPENDS files... [PRE_COMMAND ...])
function(pelorine_embed_assets target dist function)
  cmake_parse_arguments(ARG "" "" "DEPENDS;PRE_COMMAND" ${ARGN})
  set(out ${PELORINE_GENERATED_DIR}/${target}.cpp)
  set(pre)
  if(ARG_PRE_COMMAND)
    set(pre COMMAND ${ARG_PRE_COMMAND})
  endif()
  add_custom_command(
    OUTPUT ${out}
    ${pre}
    COMMAND pelorine_assetgen ${dist} ${out} ${function}
    DEPENDS pelorine_assetgen ${ARG_DEPENDS}
    COMMENT "Embedding assets from ${dist}"
    VERBATIM)
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC pelorine_core)
endfunction()

file(GLOB_RECURSE PELORINE_FIXTURE_FILES CONFIGURE_DEPENDS ${PELORINE_FIXTURE_PAGE}/*)

set(PELORINE_PRODUCT_DIST ${PELORINE_FRONTEND_DIST})
if(EXISTS ${PELORINE_FRONTEND_DIR}/package.json AND PELORINE_FRONTEND_DIST STREQUAL "${PELORINE_FRONTEND_DIR}/dist")
  file(GLOB_RECURSE PELORINE_FRONTEND_SOURCES CONFIGURE_DEPENDS
    ${PELORINE_FRONTEND_DIR}/src/* ${PELORINE_FRONTEND_DIR}/public/*)
  file(GLOB PELORINE_FRONTEND_CONFIG CONFIGURE_DEPENDS
    ${PELORINE_FRONTEND_DIR}/index.html ${PELORINE_FRONTEND_DIR}/package.json
    ${PELORINE_FRONTEND_DIR}/package-lock.json ${PELORINE_FRONTEND_DIR}/vite.config.*
    ${PELORINE_FRONTEND_DIR}/tsconfig*.json)
  pelorine_embed_assets(pelorine_product_assets ${PELORINE_PRODUCT_DIST} pelorine_product_assets
    DEPENDS ${PELORINE_FRONTEND_SOURCES} ${PELORINE_FRONTEND_CONFIG} ${PELORINE_WEB_ORIGIN_FILE}
    PRE_COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/npm_build.sh ${PELORINE_FRONTEND_DIR} ${PELORINE_WEB_ORIGIN_FILE})
elseif(EXISTS ${PELORINE_FRONTEND_DIST}/index.html)
  file(GLOB_RECURSE PELORINE_DIST_FILES CONFIGURE_DEPENDS ${PELORINE_FRONTEND_DIST}/*)
  pelorine_embed_assets(pelorine_product_assets ${PELORINE_PRODUCT_DIST} pelorine_product_assets
    DEPENDS ${PELORINE_DIST_FILES})
else()
  message(STATUS "No front end at ${PELORINE_FRONTEND_DIST}: embedding the test page")
  set(PELORINE_PRODUCT_DIST ${PELORINE_FIXTURE_PAGE})
  pelorine_embed_assets(pelorine_product_assets ${PELORINE_PRODUCT_DIST} pelorine_product_assets
    DEPENDS ${PELORINE_FIXTURE_FILES})
endif()

pelorine_embed_assets(pelorine_fixture_assets ${PELORINE_FIXTURE_PAGE} pelorine_fixture_assets
  DEPENDS ${PELORINE_FIXTURE_FILES})
