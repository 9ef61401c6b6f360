@echo off
rem Installs "Korvel service": copies KorvelService.exe, and KorvelCount.exe and KorvelClient.dll
rem where they are beside it, into %ProgramFiles%\Korvel and registers the service there, as the
rem MSI package does. The service runs as LocalSystem: its program must lie where only
rem administrators and SYSTEM may change it, which the folder's access list, inherited from
rem Program Files, ensures; a folder an administrator makes elsewhere (under C:\, say) lets any
rem user modify the files in it.
rem   install-service.cmd [PATH\KorvelService.exe]   (default: the one beside this script)
rem Run it from an administrator's command prompt.
setlocal
set "SERVICE=Korvel service"
set "EXE=%~1"
if "%EXE%"=="" set "EXE=%~dp0KorvelService.exe"
for %%I in ("%EXE%") do set "EXE=%%~fI"
for %%I in ("%EXE%") do set "FROM=%%~dpI"
set "FOLDER=%ProgramFiles%\Korvel"
set "INSTALLED=%FOLDER%\KorvelService.exe"

call "%~dp0require-admin.cmd"
if errorlevel 1 exit /b 5
if not exist "%EXE%" (
  echo install-service: "%EXE%" does not exist. 1>&2
  exit /b 2
)
call "%~dp0query-service.cmd" install-service
if errorlevel 1 exit /b 1
if not "%SERVICE_STATE%"=="NOT_INSTALLED" (
  echo install-service: the service "%SERVICE%" already exists; run uninstall-service.cmd first. 1>&2
  exit /b 3
)
if not exist "%FOLDER%\" mkdir "%FOLDER%" 2>nul
set "COPY_FAILED="
call :copy "%EXE%" "%INSTALLED%"
for %%F in (KorvelCount.exe KorvelClient.dll) do if exist "%FROM%%%F" call :copy "%FROM%%%F" "%FOLDER%\%%F"
if defined COPY_FAILED goto copy_failed
rem What uninstall-service.cmd may remove: the files of this script, not those of the package.
echo Installed by install-service.cmd; uninstall-service.cmd removes this folder's programs.> "%FOLDER%\installed-by-script.txt"
sc create "%SERVICE%" binPath= "\"%INSTALLED%\"" type= own start= demand >nul
if errorlevel 1 (
  echo install-service: sc create failed for "%SERVICE%". 1>&2
  exit /b 1
)
echo install-service: installed "%SERVICE%" running "%INSTALLED%".
exit /b 0

:copy_failed
echo install-service: the programs could not be copied into "%FOLDER%". 1>&2
exit /b 6

:copy
copy /y %1 %2 >nul 2>&1
if errorlevel 1 set "COPY_FAILED=1"
exit /b 0
