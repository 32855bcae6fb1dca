# The Windows Installer package, a product of the Windows build: build-windows/lumitrove-<version>.msi.
# Included by the top-level CMakeLists.txt after the programs and their resources are defined.

find_program(LT_WIXL wixl REQUIRED)
find_program(LT_WIXL_HEAT wixl-heat REQUIRED)
find_program(LT_OSSLSIGNCODE osslsigncode REQUIRED)
set(LT_MSI_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/build-msi)
set(LT_SIGN_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/authenticode-sign)
# The throw-away signing certificate and its CA, made on the first package build when no release
# certificate is given (LUMITROVE_SIGN_CERT, LUMITROVE_SIGN_KEY; see authenticode-sign).
set(LT_SIGN_KEYS ${CMAKE_BINARY_DIR}/signing)
set(LT_MSI_SOURCE ${CMAKE_CURRENT_LIST_DIR}/lumitrove.wxs)
set(LT_MSI_PROGRAMS lumitrove-lor lumitrove-agent lumitrove-patcher lumitrove-tray lumitrove-launch)
file(GLOB LT_MSI_TZDATA ${LUMITROVE_TZDATA_DIR}/*)

# lt_windows_msi(<version> <output .msi>): the package of this build's programs under the given
# version; what it installs (signed) is left in installer/<version>/bin. The test builds a second one with
# a later version from the same source to upgrade to.
function(lt_windows_msi version output)
  set(work ${CMAKE_BINARY_DIR}/installer/${version})
  set(program_files)
  foreach(program IN LISTS LT_MSI_PROGRAMS)
    list(APPEND program_files $<TARGET_FILE:${program}>)
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND ${LT_MSI_SCRIPT} ${version} ${CMAKE_BINARY_DIR}/bin ${LT_PROGRAM_ICON} ${CMAKE_STRIP} ${work} ${LT_SIGN_KEYS} ${output}
    DEPENDS ${LT_MSI_SCRIPT} ${LT_SIGN_SCRIPT} ${LT_MSI_SOURCE} ${LT_PROGRAM_ICON} ${LT_MSI_TZDATA} ${LT_MSI_PROGRAMS} ${program_files}
    COMMENT "Packaging lumitrove ${version} for Windows Installer"
    VERBATIM)
endfunction()

set(LT_MSI ${CMAKE_BINARY_DIR}/lumitrove-${PROJECT_VERSION}.msi)
lt_windows_msi(${PROJECT_VERSION} ${LT_MSI})
add_custom_target(installer ALL DEPENDS ${LT_MSI})
