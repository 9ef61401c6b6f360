#pragma once

// The judgement of a request's path by its form, before anything is opened.

#include "access/refusal.h"

// Judges a request's path by its form, as CreateFileA will resolve it: "." and "..", forward
// slashes, the "\\.\", "\\?\" and "\??\" prefixes and the current folder are all taken into
// account. A file on a drive letter or volume is let through here; what the drive really is, the
// opened handle says (user_open.h).
Refusal CheckPath(const char* path);
