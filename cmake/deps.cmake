# Every library the agent links, gathered in one interface target so that the modules
# and the tests see the same set. All come from Debian packages (scripts/deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(QDEP REQUIRED IMPORTED_TARGET
  openh264 libwebp aom rav1e libpng libbrotlidec libbrotlienc
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-rtp-1.0
  gstreamer-sdp-1.0 gstreamer-webrtc-1.0 nice
  x11 xext xfixes xdamage xrandr xtst xscrnsaver
  gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1 libsystemd)

add_library(quelbrin_deps INTERFACE)
target_link_libraries(quelbrin_deps INTERFACE
  Boost::headers OpenSSL::SSL OpenSSL::Crypto CURL::libcurl nlohmann_json::nlohmann_json
  fmt::fmt PkgConfig::QDEP yuv Threads::Threads ${CMAKE_DL_LIBS})
# Asio and Beast are compiled once (src/util/asio_impl.cpp) instead of in every unit.
target_compile_definitions(quelbrin_deps INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)
