# Vendors the chart library of the web page: uPlot (MIT licence) from npm,
# pinned to one version and checked against its published sha512, copied with
# its licence into DST (the package's html/vendor/uplot). The tarball is
# cached under ${XDG_CACHE_HOME:-~/.cache}/social-distance-monitor/, so later
# builds need no network.
#   cmake -DNPM=<npm> -DDST=<dir> -P fetch_uplot.cmake
set(version 1.6.32)
set(sha512 2883159c6ebccefbb95d751b0b82d010f9e1c0ec41b8bc96d401eda66e882935c89a46cb824332fa369b8cb8122cc6ac36e186cd09bf7a9ded3a4c93c6989023)

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(cache "$ENV{XDG_CACHE_HOME}/social-distance-monitor")
else()
  set(cache "$ENV{HOME}/.cache/social-distance-monitor")
endif()
set(tarball ${cache}/uplot-${version}.tgz)

function(digest_ok out)
  set(${out} FALSE PARENT_SCOPE)
  if(EXISTS ${tarball})
    file(SHA512 ${tarball} got)
    if(got STREQUAL sha512)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

digest_ok(cached)
if(NOT cached)
  if(NOT NPM)
    message(FATAL_ERROR "npm is not installed (scripts/install-deps.sh installs it)")
  endif()
  file(MAKE_DIRECTORY ${cache})
  file(REMOVE ${tarball})
  execute_process(
    COMMAND ${NPM} pack uplot@${version} --pack-destination ${cache} --fetch-retries=2 --silent
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE npm_error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm could not fetch uplot@${version} (is the npm registry reachable?): ${npm_error}")
  endif()
  digest_ok(fetched)
  if(NOT fetched)
    file(REMOVE ${tarball})
    message(FATAL_ERROR "uplot-${version}.tgz does not have the published sha512; not using it")
  endif()
endif()

set(unpack ${DST}.unpack)
file(REMOVE_RECURSE ${unpack})
file(MAKE_DIRECTORY ${unpack} ${DST})
file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${unpack}
     PATTERNS package/LICENSE package/dist/uPlot.iife.min.js package/dist/uPlot.min.css)
file(COPY ${unpack}/package/LICENSE ${unpack}/package/dist/uPlot.iife.min.js
          ${unpack}/package/dist/uPlot.min.css DESTINATION ${DST})
file(REMOVE_RECURSE ${unpack})
