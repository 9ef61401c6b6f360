@echo off
rem Sets SERVICE_STATE to the state that the service manager reports for "%SERVICE%" (RUNNING,
rem STOPPED, STOP_PENDING, ...), or to NOT_INSTALLED when the service has no key in the registry.
rem Fails, saying so as the script named by %1, when the service manager gives no answer: under
rem load Wine's sc was seen to fail a query of an installed service, so a failed query is tried
rem again, five times a second apart.
set "SERVICE_STATE="
set "SERVICE_QUERIES=0"
:query
for /f "tokens=4" %%S in ('sc query "%SERVICE%" 2^>nul ^| find " STATE "') do set "SERVICE_STATE=%%S"
if defined SERVICE_STATE exit /b 0
reg query "HKLM\SYSTEM\CurrentControlSet\Services\%SERVICE%" >nul 2>&1
if errorlevel 1 (
  set "SERVICE_STATE=NOT_INSTALLED"
  exit /b 0
)
set /a SERVICE_QUERIES+=1
if %SERVICE_QUERIES% geq 5 goto unanswered
ping -n 2 127.0.0.1 >nul 2>&1
goto query
:unanswered
echo %~1: the service manager did not answer for "%SERVICE%". 1>&2
exit /b 1
