# Copies the package's own files (manifest.json, html/, models/*) into DST.
file(COPY ${SRC}/manifest.json ${SRC}/html DESTINATION ${DST})
file(GLOB models ${SRC}/models/*)
file(COPY ${models} DESTINATION ${DST})
