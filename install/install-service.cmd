@echo off
rem Installs KorvelService.exe as the own-process service "Korvel service", started on demand.
rem   install-service.cmd [PATH\KorvelService.exe]   (default: the one beside this script)
rem Run it from an administrator's command prompt.
setlocal
set "SERVICE=Korvel service"
set "EXE=%~1"
if "%EXE%"=="" set "EXE=%~dp0KorvelService.exe"
for %%I in ("%EXE%") do set "EXE=%%~fI"

call "%~dp0require-admin.cmd"
if errorlevel 1 exit /b 5
if not exist "%EXE%" (
  echo install-service: %EXE% does not exist. 1>&2
  exit /b 2
)
sc query "%SERVICE%" >nul 2>&1
if not errorlevel 1 (
  echo install-service: the service "%SERVICE%" already exists; run uninstall-service.cmd first. 1>&2
  exit /b 3
)
sc create "%SERVICE%" binPath= "\"%EXE%\"" type= own start= demand >nul
if errorlevel 1 (
  echo install-service: sc create failed for "%SERVICE%". 1>&2
  exit /b 1
)
echo install-service: installed "%SERVICE%" running "%EXE%".
exit /b 0
