# System packages win when they are new enough (macOS with Homebrew, Debian
# 13); otherwise the prefix built by scripts/bootstrap is used, with an rpath
# so that the binary runs without environment tricks.
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)

set(VENTORELLE_DEPS_PREFIX "/opt/ventorelle-deps/lws-4.3.5_usb-1.0.28"
    CACHE PATH "Prefix holding libwebsockets 4.3 and libusb 1.0.28 built by scripts/bootstrap")

pkg_check_modules(SYS_LWS QUIET IMPORTED_TARGET libwebsockets>=4.3)
pkg_check_modules(SYS_USB QUIET IMPORTED_TARGET libusb-1.0>=1.0.27)

if(SYS_LWS_FOUND AND SYS_USB_FOUND AND NOT SYS_LWS_VERSION VERSION_GREATER_EQUAL 4.4)
  message(STATUS "Using system libwebsockets ${SYS_LWS_VERSION} and libusb ${SYS_USB_VERSION}")
  add_library(ventorelle::websockets ALIAS PkgConfig::SYS_LWS)
  add_library(ventorelle::usb ALIAS PkgConfig::SYS_USB)
else()
  set(ENV{PKG_CONFIG_PATH} "${VENTORELLE_DEPS_PREFIX}/lib/pkgconfig")
  pkg_check_modules(PFX_LWS REQUIRED IMPORTED_TARGET libwebsockets>=4.3)
  pkg_check_modules(PFX_USB REQUIRED IMPORTED_TARGET libusb-1.0>=1.0.27)
  message(STATUS "Using libwebsockets ${PFX_LWS_VERSION} and libusb ${PFX_USB_VERSION} from ${VENTORELLE_DEPS_PREFIX}")
  add_library(ventorelle::websockets ALIAS PkgConfig::PFX_LWS)
  add_library(ventorelle::usb ALIAS PkgConfig::PFX_USB)
  list(APPEND CMAKE_BUILD_RPATH "${VENTORELLE_DEPS_PREFIX}/lib")
  list(APPEND CMAKE_INSTALL_RPATH "${VENTORELLE_DEPS_PREFIX}/lib")
endif()
