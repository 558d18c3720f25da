# Desktop integration: the launcher entry and the icons at the sizes desktops look for.
include(GNUInstallDirs)
install(TARGETS mavrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(s 16 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${s}x${s}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${s}x${s}/apps RENAME com.calvatoro.mavrel.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME com.calvatoro.mavrel.svg)
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/com.calvatoro.mavrel.desktop.in\" entry)
  string(REPLACE \"@MAVREL_EXEC@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/mavrel\" entry \"\${entry}\")
  file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/com.calvatoro.mavrel.desktop\" \"\${entry}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/com.calvatoro.mavrel.desktop\")
")
