@echo off
rem Stops "Korvel service" if it runs and removes it, and the programs that install-service.cmd
rem copied into %ProgramFiles%\Korvel. Run it as an administrator.
setlocal
set "SERVICE=Korvel service"
set "FOLDER=%ProgramFiles%\Korvel"
call "%~dp0require-admin.cmd"
if errorlevel 1 exit /b 5
call "%~dp0query-service.cmd" uninstall-service
if errorlevel 1 exit /b 1
if "%SERVICE_STATE%"=="NOT_INSTALLED" (
  echo uninstall-service: the service "%SERVICE%" is not installed. 1>&2
  exit /b 4
)
sc stop "%SERVICE%" >nul 2>&1
sc delete "%SERVICE%" >nul
if errorlevel 1 (
  echo uninstall-service: sc delete failed for "%SERVICE%". 1>&2
  exit /b 1
)
if not exist "%FOLDER%\installed-by-script.txt" goto removed
rem The program cannot be deleted while the stopping service still runs it: a few tries.
for /l %%T in (1,1,20) do (
  if exist "%FOLDER%\KorvelService.exe" del /q "%FOLDER%\KorvelService.exe" >nul 2>&1
  if exist "%FOLDER%\KorvelService.exe" ping -n 2 127.0.0.1 >nul 2>&1
)
for %%F in (KorvelCount.exe KorvelClient.dll installed-by-script.txt) do (
  if exist "%FOLDER%\%%F" del /q "%FOLDER%\%%F" >nul 2>&1
)
rd "%FOLDER%" >nul 2>&1
if exist "%FOLDER%\KorvelService.exe" (
  echo uninstall-service: removed "%SERVICE%", but not its programs in "%FOLDER%". 1>&2
  exit /b 6
)
:removed
echo uninstall-service: removed "%SERVICE%".
exit /b 0
