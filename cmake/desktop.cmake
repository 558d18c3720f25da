# Desktop integration on Linux: the launcher entry and the icons at the sizes desktops look for
# (component "desktop"), beside the program itself (component "program").
include(GNUInstallDirs)
install(TARGETS mavrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
# The window module goes beside the program, where the program looks for it.
install(TARGETS mavrel_window LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
foreach(s 16 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${s}x${s}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${s}x${s}/apps
          RENAME com.calvatoro.mavrel.png COMPONENT desktop)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME com.calvatoro.mavrel.svg COMPONENT desktop)
# The entry starts the installed program, or the one named by MAVREL_DESKTOP_EXEC at install time.
install(CODE "
  set(exec \"\$ENV{MAVREL_DESKTOP_EXEC}\")
  if(NOT exec)
    set(exec \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/mavrel\")
  endif()
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/com.calvatoro.mavrel.desktop.in\" entry)
  string(REPLACE \"@MAVREL_EXEC@\" \"\${exec}\" entry \"\${entry}\")
  set(dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  file(MAKE_DIRECTORY \"\${dest}\")
  file(WRITE \"\${dest}/com.calvatoro.mavrel.desktop\" \"\${entry}\")
  message(STATUS \"Installing: \${dest}/com.calvatoro.mavrel.desktop\")
" COMPONENT desktop)
