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
  # The prefix's static archives (scripts/bootstrap builds them into
  # <prefix>/static) make an agent that runs, and packages, without the
  # prefix; tests then link the very same code.
  set(_static "${VENTORELLE_DEPS_PREFIX}/static")
  if(EXISTS "${_static}/lib/libwebsockets.a" AND EXISTS "${_static}/lib/libusb-1.0.a")
    set(_have_static ON)
  else()
    set(_have_static OFF)
  endif()
  option(VENTORELLE_STATIC_DEPS "Link libwebsockets and libusb from ${_static}" ${_have_static})
  if(VENTORELLE_STATIC_DEPS)
    pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
    add_library(ventorelle_static_lws STATIC IMPORTED)
    set_target_properties(ventorelle_static_lws PROPERTIES
      IMPORTED_LOCATION "${_static}/lib/libwebsockets.a"
      INTERFACE_INCLUDE_DIRECTORIES "${_static}/include"
      INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads;${CMAKE_DL_LIBS}")
    add_library(ventorelle_static_usb STATIC IMPORTED)
    set_target_properties(ventorelle_static_usb PROPERTIES
      IMPORTED_LOCATION "${_static}/lib/libusb-1.0.a"
      INTERFACE_INCLUDE_DIRECTORIES "${_static}/include/libusb-1.0"
      INTERFACE_LINK_LIBRARIES "PkgConfig::UDEV;Threads::Threads")
    message(STATUS "Using static libwebsockets and libusb from ${_static}")
    add_library(ventorelle::websockets ALIAS ventorelle_static_lws)
    add_library(ventorelle::usb ALIAS ventorelle_static_usb)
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
endif()

# JSON for the operator's record (the status file, the history and the
# question commands' answers): header-only, so the package gains no run-time
# dependency. Debian 12 ships 3.11.2 (nlohmann-json3-dev); the macOS compile
# check takes the same headers (scripts/macos-compile).
find_package(nlohmann_json 3.11 REQUIRED CONFIG)
