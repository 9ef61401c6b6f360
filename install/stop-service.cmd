@echo off
rem Asks the running "Korvel service" to stop. Run it as an administrator.
setlocal
set "SERVICE=Korvel service"
call "%~dp0require-admin.cmd"
if errorlevel 1 exit /b 5
call "%~dp0query-service.cmd" stop-service
if errorlevel 1 exit /b 1
if "%SERVICE_STATE%"=="NOT_INSTALLED" (
  echo stop-service: the service "%SERVICE%" is not installed. 1>&2
  exit /b 4
)
if not "%SERVICE_STATE%"=="RUNNING" (
  echo stop-service: "%SERVICE%" is not running. 1>&2
  exit /b 1
)
sc stop "%SERVICE%" >nul
if not errorlevel 1 goto asked
rem Wine runs the stop on a thread of its own and lets the process end before that thread has
rem answered, so sc may report a failure for a stop the service took: its state tells.
call "%~dp0query-service.cmd" stop-service
if "%SERVICE_STATE%"=="STOP_PENDING" goto asked
if "%SERVICE_STATE%"=="STOPPED" goto asked
echo stop-service: "%SERVICE%" did not take the stop; see C:\logfile.log. 1>&2
exit /b 1
:asked
echo stop-service: asked "%SERVICE%" to stop.
exit /b 0
