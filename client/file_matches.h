#pragma once

// The files that a FILE argument of KorvelCount names: a pattern with * and ? matched in its
// folder, or, with /s, in its folder and every folder below it, as dir /s does.

#include <windows.h>

// Called for each file found, with the file's name as it is shown (the argument's folder part as
// the user gave it, then the path below it) and as it was listed (its full path in the "\\?\"
// form, which names exactly the file listed, whatever dots, spaces or device names it holds).
// Returns the file's exit status; the walk stops once a status reaches stopAt.
using FileFound = int (*)(const wchar_t* shown, const wchar_t* listed, void* context);
// Called for a folder whose files cannot be listed, shown likewise; the walk goes on.
using FolderUnreadable = void (*)(const wchar_t* shown, DWORD error, void* context);

struct MatchWalk {
    FileFound found;
    FolderUnreadable cannotRead;
    void* context;
    int stopAt;
    int status;      // the worst status so far
    bool matched;    // a file was found
    bool unreadable; // a folder could not be read
};

// Matches the files of pattern in its folder, as FindFirstFile matches names; with subfolders, in
// every folder below it too, folders in a stable order (by name, files before the folders below
// them). Links (junctions, symbolic links: reparse points whose tag is a name surrogate, or whose
// tag is not known) are not followed, so that a loop cannot make the walk endless; other reparse
// points, such as the placeholders of cloud files, are walked as the folders they are. Each folder
// is listed through the handle it was opened and judged by, and a subfolder is opened through its
// parent's handle, as itself if it is a link: a folder swapped for a link after it was listed is
// not followed. A pattern without * or ? names the files of that name; with subfolders, a pattern
// that names a folder stands for all of its files.
void WalkMatches(const wchar_t* pattern, bool subfolders, MatchWalk* walk);
