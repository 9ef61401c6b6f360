// KorvelService.exe's entry point: hands the process to the service control dispatcher.
#include "service_control.h"

int main()
{
    return RunServiceDispatcher();
}
