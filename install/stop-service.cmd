@echo off
rem Asks the running "Korvel service" to stop. Run it as an administrator.
setlocal
set "SERVICE=Korvel service"
call "%~dp0require-admin.cmd"
if errorlevel 1 exit /b 5
sc query "%SERVICE%" >nul 2>&1
if errorlevel 1 (
  echo stop-service: the service "%SERVICE%" is not installed. 1>&2
  exit /b 4
)
sc stop "%SERVICE%" >nul
if errorlevel 1 (
  echo stop-service: "%SERVICE%" did not take the stop; is it running? 1>&2
  exit /b 1
)
echo stop-service: asked "%SERVICE%" to stop.
exit /b 0
