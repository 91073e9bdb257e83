# Every outside library, found once so that all folders can link its target.
include(${CMAKE_CURRENT_LIST_DIR}/KestruneLibraryDependencies.cmake)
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
