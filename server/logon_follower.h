#pragma once

// The thread that follows session 1's logon, which the service starts before it makes the channel
// and stops before it releases it (session_user.h says how the logon is followed).

// Looks once, then starts the thread that goes on looking. False when the thread cannot start.
bool StartSessionFollower();

// Ends the thread, and lets go of the kept token once no request holds it.
void StopSessionFollower();
