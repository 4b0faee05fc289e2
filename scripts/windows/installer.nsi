; The Korrin Client installer. scripts/build-windows passes PRODUCT (the product.nsh that the
; build wrote: version, owner), EXE (the program), ICON, NOTICES (THIRD-PARTY-NOTICES.txt),
; POLICY (the folder of KorrinClient.admx and en-US\KorrinClient.adml), ANCHOR (the printer's
; trust anchor, or empty) and OUTFILE; SIGN, when it signs, the command
; that signs a file in place (scripts/windows/sign).
; Silent: /S installs, /AUTOSTART=0 leaves out the start at sign-in, /ORIGINS=A,B writes the
; list of web origins allowed to call (where there is none yet) and lets the browsers allow
; those origins to reach this computer without asking, which /BROWSERPOLICY=0 leaves out;
; uninstall.exe /S removes. Each switch is checked before anything changes (.onInit).
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include "${PRODUCT}"
!ifdef SIGN
  ; The uninstaller is made inside the setup, so it is signed before it goes in.
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif
!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define NAME "Korrin Client"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KorrinClient"
; What the setup and its uninstaller do beyond pages and files, by the MSI package's own code:
; its checks, the browsers' policy entries, closing this installation's program.
!define CHECK "$PLUGINSDIR\korrin-setup-check.dll"

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\${NAME}"
; An upgrade goes where the earlier version is.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${NAME} ${VERSION}"

; File information of the setup and, through it, of the uninstaller.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "FileDescription" "${NAME} ${VERSION} Setup"
VIAddVersionKey /LANG=1033 "CompanyName" "${OWNER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COPYRIGHT}"
VIAddVersionKey /LANG=1033 "OriginalFilename" "korrin-client-${VERSION}-setup.exe"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_LICENSEPAGE_TEXT_TOP "Korrin Client contains these third-party components, each under its own licence."
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "The notices are installed beside the program as THIRD-PARTY-NOTICES.txt."
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start Korrin Client now"
!define MUI_FINISHPAGE_RUN_FUNCTION StartUnelevated

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${NOTICES}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var origins  ; /ORIGINS=, checked, comma-separated
Var held     ; the install folder's handle while the files go in (HoldFolder)

; Stops the setup with the text $1: a message box, or under /S exit status 2 and a line in
; %TEMP%\korrin-client-setup.log.
!macro STOP
  FileOpen $R0 "$TEMP\korrin-client-setup.log" a
  FileSeek $R0 0 END
  FileWrite $R0 "$1$\r$\n"
  FileClose $R0
  MessageBox MB_OK|MB_ICONSTOP "$1" /SD IDOK
  SetErrorLevel 2
  Abort
!macroend

; $INSTDIR checked as the MSI package checks its folder (korrin-setup-check.dll): refused when it
; is, holds or is reached through a link, or when anyone but an administrator could change it.
; Where it is not there yet, it is made as the package makes it, letting only administrators
; change it (not by SetOutPath, which would pass on what the folder above gives every user), and
; checked as made. It is held ($held) until the files are written, so that it stays that folder.
Function holdFolder
  System::Call '${CHECK}::HoldFolder(w "$INSTDIR", w .r1, i ${NSIS_MAX_STRLEN}) i .r0 ?u'
  ${If} $0 == "error"
    StrCpy $0 0
    StrCpy $1 "the setup could not check it"
  ${EndIf}
  ${If} $0 == 0
    StrCpy $1 "${NAME} was not installed: the folder $INSTDIR is refused: $1."
    !insertmacro STOP
  ${EndIf}
  StrCpy $held $0
FunctionEnd

; Copies the file $R0 to $R1; a copy that fails stops the setup, naming it.
Function copyOrStop
  ClearErrors
  CopyFiles /SILENT $R0 $R1
  ${If} ${Errors}
    StrCpy $1 "${NAME} was not installed completely: $R1 could not be written."
    !insertmacro STOP
  ${EndIf}
FunctionEnd

; Ends this installation's running Korrin Client, so that its file can be replaced: asked first
; (not under /S), graceful first (its window is closed, as the user would), forced after a few
; seconds and for copies in other sessions. A copy started from another folder is left alone.
!macro CLOSE_RUNNING un
Function ${un}closeRunning
  System::Call '${CHECK}::IsRunning(w "$INSTDIR\korrin-client.exe") i .r0 ?u'
  ${If} $0 == 1
    MessageBox MB_OKCANCEL|MB_ICONQUESTION "${NAME} is running. Close it and go on?" /SD IDOK IDOK +2
      Abort
  ${EndIf}
  System::Call '${CHECK}::CloseRunning(w "$INSTDIR\korrin-client.exe") i .r0 ?u'
  Sleep 500  ; until Windows lets go of the file
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

; $0: 0 when the files $R0 and $R1 hold the same bytes, 1 when they differ or one is missing.
Function filesDiffer
  StrCpy $0 1
  ClearErrors
  FileOpen $R2 $R0 r
  FileOpen $R3 $R1 r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileReadByte $R2 $R4
      ${If} ${Errors}
        ClearErrors
        FileReadByte $R3 $R5
        ${IfThen} ${Errors} ${|} StrCpy $0 0 ${|}  ; both ended together
        ${Break}
      ${EndIf}
      FileReadByte $R3 $R5
      ${IfThen} ${Errors} ${|} ${Break} ${|}
    ${LoopWhile} $R4 == $R5
  ${EndIf}
  FileClose $R2
  FileClose $R3
FunctionEnd

; The finish page's start: through Explorer, so the program runs as the signed-in user and
; not with the installer's elevation.
Function StartUnelevated
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\korrin-client.exe"'
FunctionEnd

Section "Korrin Client" program
  SectionIn RO
  SetShellVarContext all
  Call holdFolder
  Call closeRunning
  SetOutPath "$INSTDIR"
  File "/oname=korrin-client.exe" "${EXE}"
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES}"
  ; Group Policy's template for the program's own policies, for an administrator to copy to
  ; the central store.
  File "${POLICY}\KorrinClient.admx"
  SetOutPath "$INSTDIR\en-US"
  File "${POLICY}\en-US\KorrinClient.adml"
  SetOutPath "$INSTDIR"
  !if "${ANCHOR}" != ""
    ; The anchor is the administrator's setting: one changed since the last installation
    ; (it differs from what that one shipped, kept as printer-ca.pem.shipped) stays, and the
    ; new one goes beside it as printer-ca.pem.new.
    InitPluginsDir
    File "/oname=$PLUGINSDIR\printer-ca.pem" "${ANCHOR}"
    ${If} ${FileExists} "$INSTDIR\printer-ca.pem"
      StrCpy $R0 "$INSTDIR\printer-ca.pem"
      StrCpy $R1 "$PLUGINSDIR\printer-ca.pem"
      Call filesDiffer
      StrCpy $2 $0
      StrCpy $R1 "$INSTDIR\printer-ca.pem.shipped"
      Call filesDiffer
      ${If} $2 == 0  ; already the new one
        Delete "$INSTDIR\printer-ca.pem.new"
      ${ElseIf} $0 == 0  ; as shipped last time
        StrCpy $R0 "$PLUGINSDIR\printer-ca.pem"
        StrCpy $R1 "$INSTDIR\printer-ca.pem"
        Call copyOrStop
        Delete "$INSTDIR\printer-ca.pem.new"
      ${Else}
        StrCpy $R0 "$PLUGINSDIR\printer-ca.pem"
        StrCpy $R1 "$INSTDIR\printer-ca.pem.new"
        Call copyOrStop
      ${EndIf}
    ${Else}
      StrCpy $R0 "$PLUGINSDIR\printer-ca.pem"
      StrCpy $R1 "$INSTDIR\printer-ca.pem"
      Call copyOrStop
    ${EndIf}
    StrCpy $R0 "$PLUGINSDIR\printer-ca.pem"
    StrCpy $R1 "$INSTDIR\printer-ca.pem.shipped"
    Call copyOrStop
  !endif
  ; The origin list, one a line, only where there is none: an existing one is the
  ; administrator's. Written beside it and renamed into place, so that a failed or short write
  ; leaves no list (nor a shorter one) that would stand for the chosen origins.
  ${If} $origins != ""
  ${AndIfNot} ${FileExists} "$INSTDIR\allowed-origins.txt"
    ; Testing the error flag clears it: $R3 keeps whether anything failed.
    StrCpy $R3 ""
    ClearErrors
    FileOpen $R0 "$INSTDIR\allowed-origins.txt.new" w
    ${If} ${Errors}
      StrCpy $R3 1
    ${Else}
      FileWrite $R0 "# The web origins that may call Korrin Client (setup /ORIGINS=).$\r$\n"
      StrCpy $R1 0
      ${Do}
        StrCpy $R2 $origins 1 $R1
        ${IfThen} $R2 == "" ${|} ${Break} ${|}
        ${If} $R2 == ","
          FileWrite $R0 "$\r$\n"
        ${Else}
          FileWrite $R0 $R2
        ${EndIf}
        IntOp $R1 $R1 + 1
      ${Loop}
      FileWrite $R0 "$\r$\n"
      FileClose $R0
      ${IfThen} ${Errors} ${|} StrCpy $R3 1 ${|}
      ${If} $R3 == ""
        Rename "$INSTDIR\allowed-origins.txt.new" "$INSTDIR\allowed-origins.txt"
        ${IfThen} ${Errors} ${|} StrCpy $R3 1 ${|}
      ${EndIf}
    ${EndIf}
    ${If} $R3 != ""
      Delete "$INSTDIR\allowed-origins.txt.new"
      StrCpy $1 "${NAME} was not installed completely: $INSTDIR\allowed-origins.txt could not be written."
      !insertmacro STOP
    ${EndIf}
  ${EndIf}
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\korrin-client.exe"
  ; The start at sign-in is made again below only when chosen.
  Delete "$SMSTARTUP\${NAME}.lnk"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${OWNER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\korrin-client.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  System::Call 'kernel32::CloseHandle(i $held)'
SectionEnd

; Every user's sign-in, minimised: the shortcut says so, since the program reads no options.
Section "Start at sign-in" autostart
  SetShellVarContext all
  CreateShortcut "$SMSTARTUP\${NAME}.lnk" "$INSTDIR\korrin-client.exe" "" "" "" SW_SHOWMINIMIZED
SectionEnd

; Chrome, Edge and Firefox read these policies (Group Policy writes the same values): the
; listed origins may reach programs on this computer, Korrin Client among them, unasked. The
; browsers' entries are brought in step with $R0 (comma-separated; empty: the setup's own are
; withdrawn), each list numbered without a gap; what cannot be changed is put back, and stops
; the setup, naming it.
Function syncBrowserPolicy
  System::Call '${CHECK}::SyncBrowserPolicy(w "$R0", w .r1, i ${NSIS_MAX_STRLEN}) i .r0 ?u'
  ${If} $0 == "error"
    StrCpy $1 "${NAME} was installed, but the browsers' policies were left as they were: the setup could not call its DLL."
    !insertmacro STOP
  ${ElseIf} $0 != 0
    StrCpy $1 "${NAME} was installed, but the browsers' policies were left as they were: could not change $1."
    !insertmacro STOP
  ${EndIf}
FunctionEnd

; Without origins there is nothing to let the browsers allow: .onInit leaves the component out
; and unchangeable, and the entries as they are.
Section "Let the browsers allow the listed web apps" browserpolicy
  ${If} $origins != ""
    StrCpy $R0 $origins
    Call syncBrowserPolicy
  ${EndIf}
SectionEnd

; Left out while origins are given (/BROWSERPOLICY=0, or unticked), the component withdraws the
; entries an earlier run wrote, as the MSI package withdraws its own. Without /ORIGINS= they
; stay as they are.
Section "-withdraw the browsers' entries"
  ${If} $origins != ""
  ${AndIfNot} ${SectionIsSelected} ${browserpolicy}
    StrCpy $R0 ""
    Call syncBrowserPolicy
  ${EndIf}
SectionEnd

; The setup's switches, checked as the MSI package checks its properties, by the bridge's own
; rule (korrin-setup-check.dll, carried as a temporary file): a bad one stops the setup before it
; changes anything, with a message box, or under /S exit status 2 and a line in
; %TEMP%\korrin-client-setup.log. /AUTOSTART=0 leaves the start at sign-in out, /BROWSERPOLICY=0
; the browsers' policies.
Function .onInit
  ; One installation per PC: one from the MSI package is the administrator's to manage.
  System::Call 'msi::MsiEnumRelatedProductsW(w "${UPGRADE_CODE}", i 0, i 0, w .r1) i .r0'
  ${If} $0 = 0
    MessageBox MB_OK|MB_ICONSTOP "${NAME} is installed on this PC from its MSI package. Upgrade it with a newer MSI package, or uninstall it in Settings, Apps, before running this setup." /SD IDOK
    Abort
  ${EndIf}
  InitPluginsDir
  File "/oname=${CHECK}" "${SETUP_CHECK}"
  System::Call '${CHECK}::CheckSwitches(w .r1, w .r2, w .r3, i ${NSIS_MAX_STRLEN}) i .r0 ?u'
  ${If} $0 != "0"
    ${If} $0 == "error"
      StrCpy $1 "the setup could not check its switches"
    ${EndIf}
    StrCpy $1 "${NAME} was not installed, and nothing was changed: $1."
    !insertmacro STOP
  ${EndIf}
  StrCpy $origins $1
  ${If} $3 == "0"
    SectionSetFlags ${autostart} 0
  ${EndIf}
  ${If} $origins == ""
    SectionSetFlags ${browserpolicy} ${SF_RO}
  ${ElseIf} $2 == "0"
    SectionSetFlags ${browserpolicy} 0
  ${EndIf}
FunctionEnd

Function un.onInit
  InitPluginsDir
  File "/oname=${CHECK}" "${SETUP_CHECK}"
FunctionEnd

; The running program is closed first, since the user may cancel that. Then the browsers'
; entries the setup wrote go, and only while they hold what it wrote: one that cannot be
; withdrawn stops the uninstaller before it removes anything, naming it.
Section "Uninstall"
  SetShellVarContext all
  Call un.closeRunning
  System::Call '${CHECK}::SyncBrowserPolicy(w "", w .r1, i ${NSIS_MAX_STRLEN}) i .r0 ?u'
  ${If} $0 == "error"
    StrCpy $1 "${NAME} was not uninstalled, and the browsers' policies are as they were: the uninstaller could not call its DLL."
    !insertmacro STOP
  ${ElseIf} $0 != 0
    StrCpy $1 "${NAME} was not uninstalled, and the browsers' policies are as they were: could not withdraw $1."
    !insertmacro STOP
  ${EndIf}
  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$SMSTARTUP\${NAME}.lnk"
  Delete "$INSTDIR\korrin-client.exe"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\KorrinClient.admx"
  Delete "$INSTDIR\en-US\KorrinClient.adml"
  RMDir "$INSTDIR\en-US"
  Delete "$INSTDIR\allowed-origins.txt"
  Delete "$INSTDIR\printer-ca.pem"
  Delete "$INSTDIR\printer-ca.pem.new"
  Delete "$INSTDIR\printer-ca.pem.shipped"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
