/* A Windows host that loads tarvolo.dll by name and finds a routine by name and by ordinal. */
#include <stdio.h>
#include <windows.h>

#include <tarvolo.h>

int main(void)
{
    HMODULE dll = LoadLibraryA("tarvolo.dll");
    if (!dll) {
        fprintf(stderr, "tarvolo.dll: not found (error %lu)\n", GetLastError());
        return 1;
    }
    tarvolo_cumsum_fn by_name = (tarvolo_cumsum_fn)(void *)GetProcAddress(dll, "cumsum");
    tarvolo_cumsum_fn by_ordinal = (tarvolo_cumsum_fn)(void *)GetProcAddress(dll, MAKEINTRESOURCEA(1));
    const int32_t x[] = {3, 0, 2}, n = 3;
    int32_t out[4];
    by_name(x, &n, out);
    printf("cumsum: %d %d %d %d, by ordinal too: %s\n", out[0], out[1], out[2], out[3],
           by_ordinal == by_name ? "yes" : "no");
    FreeLibrary(dll);
    return out[3] == 5 && by_ordinal == by_name ? 0 : 1;
}
