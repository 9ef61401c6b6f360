@echo off
rem Stops "Korvel service" if it runs and removes it. Run it as an administrator.
setlocal
set "SERVICE=Korvel service"
call "%~dp0require-admin.cmd"
if errorlevel 1 exit /b 5
sc query "%SERVICE%" >nul 2>&1
if errorlevel 1 (
  echo uninstall-service: the service "%SERVICE%" is not installed. 1>&2
  exit /b 4
)
sc stop "%SERVICE%" >nul 2>&1
sc delete "%SERVICE%" >nul
if errorlevel 1 (
  echo uninstall-service: sc delete failed for "%SERVICE%". 1>&2
  exit /b 1
)
echo uninstall-service: removed "%SERVICE%".
exit /b 0
