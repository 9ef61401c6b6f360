@echo off
rem Succeeds only for an administrator: a non-elevated prompt may not write under HKLM.
reg add "HKLM\SOFTWARE\Korvel service setup" /v Check /d 1 /f >nul 2>&1
if errorlevel 1 (
  echo %~n0: run this from an administrator's command prompt. 1>&2
  exit /b 5
)
reg delete "HKLM\SOFTWARE\Korvel service setup" /f >nul 2>&1
exit /b 0
