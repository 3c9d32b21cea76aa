# Resources of the program, embedded from resources/ by our own build step.
include(${CMAKE_SOURCE_DIR}/tools/QzResources.cmake)
# The artwork is drawn by tools/skin/make_skin_art.py into the build folder.
qz_generate_art(${CMAKE_BINARY_DIR}/generated/art)
qz_embed_resources(platform ${CMAKE_SOURCE_DIR}/resources ${CMAKE_BINARY_DIR}/generated/art)

# HTTP fetches.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# The registry store and plug-in loading.
pkg_check_modules(SQLITE REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(platform PUBLIC PkgConfig::SQLITE ${CMAKE_DL_LIBS})

# Sound devices: ALSA PCMs and WAV files.
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)

# The window layer: GTK 3 on the phone face's thread, drawing with Cairo and Pango.
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
# The key poll reads the X server's key map (GDK has no call for it).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)

# The toolkit, the HTTP client and the sound file library bring in about ninety shared
# libraries, whose mapping and relocation were most of the program's start (also
# headless, where no window opens). They load on their first call instead, and so does
# ALSA, whose relocation alone was the largest part of what was left before main.
include(${CMAKE_SOURCE_DIR}/cmake/QzLazy.cmake)
qz_lazy_libraries(platform PUBLIC PkgConfig::GTK PkgConfig::CURL PkgConfig::SNDFILE PkgConfig::ALSA PRIVATE PkgConfig::X11)
