@echo off
rem Starts the installed "Korvel service". Run it as an administrator.
setlocal
set "SERVICE=Korvel service"
call "%~dp0require-admin.cmd"
if errorlevel 1 exit /b 5
call "%~dp0query-service.cmd" start-service
if errorlevel 1 exit /b 1
if "%SERVICE_STATE%"=="NOT_INSTALLED" (
  echo start-service: the service "%SERVICE%" is not installed; run install-service.cmd first. 1>&2
  exit /b 4
)
sc start "%SERVICE%" >nul
if errorlevel 1 (
  echo start-service: "%SERVICE%" did not start; is it running already? See C:\logfile.log. 1>&2
  exit /b 1
)
echo start-service: started "%SERVICE%".
exit /b 0
