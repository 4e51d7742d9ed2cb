# Where `cmake --install` puts things, by the GNU directory conventions
# (so a distribution's packaging can move them with CMAKE_INSTALL_PREFIX
# and the CMAKE_INSTALL_*DIR variables):
#
#   bin/                      mdbcare, mdbcare-designer
#   libexec/mdbcare/          jet_compact, jet_repair (the engine alone)
#   lib/mdbcare/              the package module Mdbcare.so and the run-time
#                             package it and the designer host link (vcl30)
#   share/man/man1/           mdbcare.1
#   share/doc/mdbcare/        README.md
include(GNUInstallDirs)

set(MDBCARE_INSTALL_PKGLIBDIR "${CMAKE_INSTALL_LIBDIR}/mdbcare")

install(TARGETS mdbcare RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(TARGETS jet_compact jet_repair RUNTIME DESTINATION "${CMAKE_INSTALL_LIBEXECDIR}/mdbcare")
install(FILES "${CMAKE_BINARY_DIR}/cli/mdbcare.1" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

if(TARGET vcl30)
  install(TARGETS vcl30 LIBRARY DESTINATION "${MDBCARE_INSTALL_PKGLIBDIR}")
endif()
if(TARGET Mdbcare)
  # The module finds vcl30 beside itself.
  set_target_properties(Mdbcare PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS Mdbcare LIBRARY DESTINATION "${MDBCARE_INSTALL_PKGLIBDIR}")
endif()
if(TARGET mdbcare-designer)
  file(RELATIVE_PATH _rel "/${CMAKE_INSTALL_BINDIR}" "/${MDBCARE_INSTALL_PKGLIBDIR}")
  set_target_properties(mdbcare-designer PROPERTIES INSTALL_RPATH "$ORIGIN/${_rel}")
  install(TARGETS mdbcare-designer RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()
