# The demo catalogue's real plug-ins (plugins/), built with the DISTRHO Plugin Framework where it is installed
# (Debian's dpf-source) and laid out as a catalogue for vorlanti-sandbox in <build>/catalogue. They are a project
# of their own: a host loads them into its own process, so none of this build's settings (sanitizers, warnings as
# errors) may reach them.
set(VORLANTI_DPF_ROOT "/usr/share/dpf" CACHE PATH "The DISTRHO Plugin Framework's source tree (dpf-source)")
set(VORLANTI_DEMO_CATALOGUE "")
if(EXISTS "${VORLANTI_DPF_ROOT}/cmake/DPF-plugin.cmake")
  include(ExternalProject)
  set(VORLANTI_DEMO_CATALOGUE "${CMAKE_BINARY_DIR}/catalogue")
  ExternalProject_Add(demo_plugins
    SOURCE_DIR "${PROJECT_SOURCE_DIR}/plugins"
    BINARY_DIR "${CMAKE_BINARY_DIR}/plugins"
    INSTALL_DIR "${VORLANTI_DEMO_CATALOGUE}"
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
               -DDPF_ROOT=${VORLANTI_DPF_ROOT}
               -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
               -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
               -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
               -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
    # The sources change more often than this project's configuration: always ask the inner build.
    BUILD_ALWAYS ON)
  message(STATUS "The demo plug-ins are built into ${VORLANTI_DEMO_CATALOGUE}")
else()
  message(STATUS "No DISTRHO Plugin Framework in ${VORLANTI_DPF_ROOT}: the demo plug-ins are not built")
endif()
