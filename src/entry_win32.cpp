// Entry point of tarvolo.dll: the library has nothing to set up or tear down.
#include <windows.h>

extern "C" BOOL WINAPI tarvolo_dll_entry(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}
