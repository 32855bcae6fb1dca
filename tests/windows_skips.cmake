# Tests the Windows build does not build, each with the reason CTest shows for it. The rest of the
# suite runs under Wine; single cases that cannot run there skip themselves with GTEST_SKIP().

set(LT_WINDOWS_SKIP_cloud_link_integration_test
  "drives the native cloud stand-in (a Linux program) and pauses it with POSIX signals")
set(LT_WINDOWS_SKIP_lor_end_to_end_test
  "plays the native LOR simulator into the connector against the native cloud stand-in; the native build's lor_end_to_end_wine_test runs the same show with the Windows connector under Wine")
set(LT_WINDOWS_SKIP_lor_sim_test
  "tests the LOR simulator, a native development tool")
set(LT_WINDOWS_SKIP_startup_integration_test
  "starts and signals lumitrove-lor through POSIX process control (posix_spawn, kill)")
set(LT_WINDOWS_SKIP_web_browser_test
  "drives Debian's chromium against the page server; the page is the same in both builds")
set(LT_WINDOWS_SKIP_web_show_health_test
  "drives Debian's chromium against the native connector, simulator and cloud stand-in; lor_end_to_end_wine_test checks the Windows connector's /api/health")

# Not yet ported: their sources still use POSIX calls directly. Remove an entry once its test builds.
set(LT_WINDOWS_SKIP_update_attack_test
  "plays the attacker as the unprivileged POSIX user nobody (setpriv) against root's programs")

# lt_windows_skipped_test(<name> <reason>): a CTest entry that reports the test as skipped.
function(lt_windows_skipped_test name reason)
  # A target of the test's name keeps add_dependencies() on it valid.
  if(NOT TARGET ${name})
    add_custom_target(${name})
  endif()
  add_test(NAME ${name} COMMAND sh -c "echo \"skipped on Windows: $1\"; exit 77" sh "${reason}")
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 LABELS windows-skipped)
  file(APPEND ${CMAKE_BINARY_DIR}/windows-skipped-tests.txt "${name}: ${reason}\n")
endfunction()
file(REMOVE ${CMAKE_BINARY_DIR}/windows-skipped-tests.txt)

# Cases of a built test that do not apply to the Windows build; they run in the native build only.
# LT_WINDOWS_NATIVE_ONLY_<test>: "<gtest cases joined by :>" "<reason>"
set(LT_WINDOWS_NATIVE_ONLY_xschedule_test "OscDecoder.DecodesWhatOscsendWrites:OscOverUdpTest.OscsendDrivesASongChange"
  "need Debian's oscsend, a native tool")
set(LT_WINDOWS_NATIVE_ONLY_web_test "SupportBundleTest.TrustFromTheHashedCertificateFolder"
  "the Windows build takes its roots from the system ROOT store, never a hashed certificate folder (SSL_CERT_DIR), which is a POSIX host's layout")
set(LT_WINDOWS_NATIVE_ONLY_lor_timecode_test "PortTakenTest.TheLineNamesTheProgramHoldingThePort"
  "Wine's GetExtendedUdpTable names no owning process; a real PC shows the program (packaging/windows/CHECKLIST.md)")
set(LT_WINDOWS_NATIVE_ONLY_platform_test "PortOwner.NamesTheProcessHoldingAUdpPort:TlsVerify.RefusalsAreTheSameOnEveryHost"
  "Wine's GetExtendedUdpTable names no owning process (a real PC shows the program, packaging/windows/CHECKLIST.md); TLS handshakes refused by the client, with server and client in one process under Wine, are followed by a corrupted heap in about one run in four (also with Asio's own name check as the callback), not yet understood")
