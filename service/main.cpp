#include "service_control.h"

int main()
{
    return RunServiceDispatcher();
}
