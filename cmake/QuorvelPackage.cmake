# What `cmake --install` puts on a user's machine, and the Debian package CPack makes of it: the
# program, its desktop entry, icons and AppStream metadata, and the OCR adapter with the interpreter
# the program starts.
include(GNUInstallDirs)

set(QUORVEL_PACKAGE_NAME "quorvel-vault")

install(TARGETS quorvel_vault RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Desktop entry and AppStream metadata, both named after the application's identifier.
install(FILES ${CMAKE_SOURCE_DIR}/icons/app.quorvel.vault.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/app.quorvel.vault.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Every icon size the repository has, in the hicolor theme; the 2x icon serves 256 px.
foreach(icon IN ITEMS "32x32.png:32x32" "128x128.png:128x128" "128x128@2x.png:256x256")
  string(REPLACE ":" ";" icon "${icon}")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps
          RENAME app.quorvel.vault.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME app.quorvel.vault.svg)

# The OCR adapter: its modules, and in place of a virtual environment a link to the system's
# interpreter, which sees the system's Pillow. The link is relative so the installed tree can be
# moved as a whole (a package unpacked elsewhere, a staged install).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/ocr-adapter/ DESTINATION ${QUORVEL_INSTALLED_OCR_ADAPTER_DIR}
        FILES_MATCHING PATTERN "*.py" PATTERN "venv_arm64" EXCLUDE PATTERN "__pycache__" EXCLUDE)
set(adapter_bin "${CMAKE_INSTALL_PREFIX}/${QUORVEL_INSTALLED_OCR_ADAPTER_DIR}/venv_arm64/bin")
file(RELATIVE_PATH interpreter_link "${adapter_bin}" "/usr/bin/python3")
set(staged_link ${CMAKE_BINARY_DIR}/packaging/python)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK "${interpreter_link}" ${staged_link} SYMBOLIC)
install(FILES ${staged_link} DESTINATION ${QUORVEL_INSTALLED_OCR_ADAPTER_DIR}/venv_arm64/bin)

# Debian's documentation files: the copyright notice, and the changelog and manual page, compressed
# the reproducible way Debian asks for (no name or time stamp in the gzip header).
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${QUORVEL_PACKAGE_NAME})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${doc_dir})
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(compressed_docs)
foreach(doc IN ITEMS changelog quorvel_vault.1)
  set(gz ${CMAKE_BINARY_DIR}/packaging/${doc}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${GZIP_EXECUTABLE} -9nc ${CMAKE_SOURCE_DIR}/packaging/${doc} > ${gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${doc}
    VERBATIM)
  list(APPEND compressed_docs ${gz})
endforeach()
add_custom_target(quorvel_package_docs ALL DEPENDS ${compressed_docs})
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${doc_dir})
install(FILES ${CMAKE_BINARY_DIR}/packaging/quorvel_vault.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package. Its version is the project's; its dependencies are what the program links
# (dpkg-shlibdeps) and what the adapter runs.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${QUORVEL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "personal encrypted document vault with OCR")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Quorvel Vault keeps scanned documents (JPEG, PNG and PDF) in an encrypted"
  "vault. It recognises their text with Tesseract, seals the page images at"
  "rest under one vault key, stores every recognised text block in an"
  "encrypted database, and lets the user browse, correct, tag and search them,"
  "keep travel, employment and residence timelines, and move the vault to"
  "another machine through a password-protected backup.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvel Vault developers <developers@quorvel.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-pil, tesseract-ocr, tesseract-ocr-eng, poppler-utils")
# The OCR adapter turns pages by tesseract's orientation detector, and without it by reading them twice.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tesseract-ocr-osd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
