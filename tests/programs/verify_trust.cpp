// Asks Windows' own verdict on signed programs: verify_trust CA.cer FILE... adds the test CA to the
// current user's root store (so that a chain to it is trusted) and prints, for each FILE, the
// result of WinVerifyTrust with WINTRUST_ACTION_GENERIC_VERIFY_V2 in hex: "FILE 0x00000000".
// Revocation is not checked: the test CA publishes no list. Exit code: 0, or 1 when the CA could
// not be added.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: verify_trust CA.cer FILE...\n");
        return 2;
    }
    FILE* in = _wfopen(argv[1], L"rb");
    std::vector<BYTE> ca;
    for (int c; in && (c = fgetc(in)) != EOF;)
        ca.push_back(static_cast<BYTE>(c));
    if (in)
        fclose(in);
    if (ca.empty() || !CertAddEncodedCertificateToSystemStoreW(L"ROOT", ca.data(), static_cast<DWORD>(ca.size()))) {
        fprintf(stderr, "verify_trust: the CA could not be added to the root store (error %lu)\n", GetLastError());
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        WINTRUST_FILE_INFO file = {};
        file.cbStruct = sizeof file;
        file.pcwszFilePath = argv[i];
        WINTRUST_DATA data = {};
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = WTD_REVOKE_NONE;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file;
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        LONG result = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        printf("%ls 0x%08lx\n", argv[i], static_cast<unsigned long>(result));
    }
    return 0;
}
