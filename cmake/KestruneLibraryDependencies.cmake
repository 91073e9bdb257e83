# The outside libraries that the engine's libraries link, as imported
# targets. The build reads this file, and so does an installed package's
# KestruneConfig.cmake (it lies beside it), so that programs built against the
# installed static libraries link the same. Each target is made only once.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)

# kestrune_pkg_requires collects the modules for the pkg-config file.
macro(kestrune_pkg_modules name)
  list(APPEND kestrune_pkg_requires ${ARGN})
  if(NOT TARGET PkgConfig::${name})
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
endmacro()
kestrune_pkg_modules(PCRE2 libpcre2-8)
kestrune_pkg_modules(ICU icu-uc icu-i18n)
kestrune_pkg_modules(FFTW3F fftw3f)
kestrune_pkg_modules(FFMPEG libavformat libavcodec libavutil)
kestrune_pkg_modules(SOXR soxr)
kestrune_pkg_modules(PORTAUDIO portaudio-2.0)
kestrune_pkg_modules(ALSA alsa)
# oneDNN for the BF16 products on the matrix units. Its package file also
# wants the OpenCL headers of its GPU side, which the CPU runtime never
# uses, so the library is found directly. Its kernels would run on OpenMP
# threads of its own; the runtime limits them to one per calling thread.
find_library(DNNL_LIBRARY NAMES dnnl REQUIRED)
find_path(DNNL_INCLUDE_DIR NAMES oneapi/dnnl/dnnl.hpp REQUIRED)
if(NOT TARGET Kestrune::dnnl)
  add_library(Kestrune::dnnl INTERFACE IMPORTED GLOBAL)
  set_target_properties(Kestrune::dnnl PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${DNNL_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${DNNL_LIBRARY};${CMAKE_DL_LIBS}")
endif()
