# Every outside library, found once for the whole tree; modules link the targets named here.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Codecs: libavcodec (H.264 decoding, AAC), libx264 and libx265 (encoding).
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavutil)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(X265 REQUIRED IMPORTED_TARGET x265)
# Picture conversion and scaling. libyuv ships no pkg-config file.
find_path(TOVI_LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(TOVI_LIBYUV_LIBRARY yuv REQUIRED)
add_library(Tovi::libyuv UNKNOWN IMPORTED)
set_target_properties(Tovi::libyuv PROPERTIES IMPORTED_LOCATION ${TOVI_LIBYUV_LIBRARY}
                                              INTERFACE_INCLUDE_DIRECTORIES ${TOVI_LIBYUV_INCLUDE_DIR})

# The screen: X11 through xcb.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-randr xcb-shm xcb-damage xcb-xfixes)
# Sound: the PulseAudio client library; speexdsp's echo canceller, noise suppressor and resampler for call audio.
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)

# Files: FUSE 3, ICU, JSON.
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(nlohmann_json 3 REQUIRED)

# Reports: libcurl.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

# The virtual camera: PipeWire's client library for its node and the apps' side, nettle for the SHA-256 of the
# helper that the install manifest names.
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)

# Bluetooth, Wi-Fi and the camera's bus names: D-Bus through sdbus-c++ 1.x (its pkg-config file asks for libsystemd's, which Debian
# ships apart, so its CMake package).
find_package(sdbus-c++ 1.2 REQUIRED)
# sd-bus itself, under sdbus-c++, for reading what a peer sends without copying it element by element.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# Tests: GoogleTest and GoogleMock; cpp-httplib for the recording collector the reporting tests send to.
if(TOVI_BUILD_TESTS)
    find_package(GTest REQUIRED)
    pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
