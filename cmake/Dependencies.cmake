# Every outside library, found once so that all folders can link its target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET GLOBAL libpcre2-8)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET GLOBAL icu-uc icu-i18n)
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET GLOBAL fftw3f)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavformat libavcodec libavutil)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET GLOBAL soxr)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET GLOBAL portaudio-2.0)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET GLOBAL alsa)
find_library(CLD2_LIBRARY NAMES cld2 REQUIRED)
find_path(CLD2_INCLUDE_DIR NAMES cld2/public/compact_lang_det.h REQUIRED)
# oneDNN for the BF16 products on the matrix units. Its package file also
# wants the OpenCL headers of its GPU side, which the CPU runtime never
# uses, so the library is found directly. It runs its kernels on OpenMP
# threads; the runtime limits them to one per calling thread.
find_library(DNNL_LIBRARY NAMES dnnl REQUIRED)
find_path(DNNL_INCLUDE_DIR NAMES oneapi/dnnl/dnnl.hpp REQUIRED)
find_package(OpenMP REQUIRED COMPONENTS CXX)
if(NOT TARGET Kestrune::dnnl)
  add_library(Kestrune::dnnl INTERFACE IMPORTED GLOBAL)
  set_target_properties(Kestrune::dnnl PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${DNNL_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${DNNL_LIBRARY};${OpenMP_CXX_LIBRARIES}")
endif()
if(NOT APPLE)
  pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET GLOBAL atspi-2)
endif()
if(KESTRUNE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KESTRUNE_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
