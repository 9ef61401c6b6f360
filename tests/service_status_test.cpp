// The control handler's re-sent reports, in the service's own process, with the reports recorded
// in place of the service manager: Wine's takes any report in any order, Windows' does not.
#include "service_control.h"
#include "service_status.h"
#include "service_status_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> sent;

// A report as "state checkpoint hint controls exit code".
BOOL WINAPI RecordStatus(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS status)
{
    sent.push_back(std::to_string(status->dwCurrentState) + " " + std::to_string(status->dwCheckPoint) + " " +
                   std::to_string(status->dwWaitHint) + " " + std::to_string(status->dwControlsAccepted) + " " +
                   std::to_string(status->dwWin32ExitCode));
    return TRUE;
}

constexpr DWORD Interrogate = SERVICE_CONTROL_INTERROGATE;
constexpr DWORD UserControl = 200;
constexpr DWORD NoReport = 0;

} // namespace

TEST(ServiceStatus, AControlResendsTheStateLastReportedAndNothingBeforeTheFirstOrAfterStopped)
{
    SendServiceStatus = RecordStatus;
    // A report the service thread makes (state, wait hint), or a control that the handler gets
    // (with NoReport), and what reaches the service manager.
    const struct {
        DWORD control;
        DWORD state;
        DWORD waitHint;
        std::vector<std::string> reports;
    } steps[] = {
        {Interrogate, NoReport, 0, {}},
        {0, SERVICE_START_PENDING, 30000, {"2 1 30000 0 0"}},
        {Interrogate, NoReport, 0, {"2 2 0 0 0"}},
        {0, SERVICE_RUNNING, 0, {"4 0 0 1 0"}},
        {UserControl, NoReport, 0, {"4 0 0 1 0"}},
        {0, SERVICE_STOP_PENDING, 0, {"3 3 0 1 0"}},
        {Interrogate, NoReport, 0, {"3 4 0 1 0"}},
        {0, SERVICE_STOPPED, 0, {"1 0 0 1 0"}},
        {Interrogate, NoReport, 0, {}},
        {UserControl, NoReport, 0, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.control ? "control " + std::to_string(step.control) : "report " + std::to_string(step.state));
        sent.clear();
        if (step.control)
            ControlHandler(step.control);
        else
            ReportStatus(step.state, NO_ERROR, step.waitHint);
        EXPECT_EQ(sent, step.reports);
    }
    SendServiceStatus = nullptr;
}
