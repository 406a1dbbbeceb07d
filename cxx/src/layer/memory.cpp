// How much memory the layer's lists may take on this machine: its physical memory and its address-space limit.
#include "layer/memory.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tarvolo::detail {

std::size_t machine_list_bytes()
{
    // The physical memory, asked once: Linux reads it from /proc.
    static const std::size_t physical = [] {
#ifdef _WIN32
        MEMORYSTATUSEX status;
        status.dwLength = sizeof status;
        if (GlobalMemoryStatusEx(&status))
            return static_cast<std::size_t>(std::min<DWORDLONG>(status.ullTotalPhys, status.ullAvailVirtual));
#else
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && page > 0)
            return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page);
#endif
        return std::size_t{1} << 31;
    }();
    std::size_t room = physical / 2;
#ifndef _WIN32
    // An address-space limit (ulimit -v, prlimit --as) counts every
    // mapping of the process, the list's among them.
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        std::size_t used = 0;
        if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
            unsigned long pages = 0;
            if (std::fscanf(statm, "%lu", &pages) == 1)
                used = static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGE_SIZE));
            std::fclose(statm);
        }
        const std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
        room = std::min(room, cap > used ? (cap - used) / 2 : 0);
    }
#endif
    return room;
}

}
