// How much memory the layer's lists may take on this machine.
#ifndef TARVOLO_CXX_MEMORY_H
#define TARVOLO_CXX_MEMORY_H

#include <algorithm>
#include <cstddef>

#include "tarvolo/tarvolo.hpp"

namespace tarvolo::detail {

// The most bytes a list may take on this machine: half its physical
// memory, and half of what an address-space limit leaves this process.
std::size_t machine_list_bytes();

// The bytes lists may take: memory_limit, or without one (0) the default
// size where this machine can hold it, and what it can hold where not.
inline std::size_t list_limit(std::size_t memory_limit)
{
    return memory_limit ? memory_limit : std::min(default_list_bytes, machine_list_bytes());
}

}

#endif
