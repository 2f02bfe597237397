// Choosing the way to reach the parallel port: the virtual link, the
// kernel's ppdev driver, or direct I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "link/port_backend.h"

// The backend for the port at base address `base`.  namedLink, when not
// empty, names a wire file or a ppdev device node to use instead; portNode,
// when not empty, is the ppdev node the port was named by.  Otherwise the
// ppdev device with that base address is used, and direct I/O only when the
// kernel knows no port at that address: a port the kernel has is reached
// through ppdev or not at all.  On failure returns null and says in `error`
// what was tried and how to put it right.
std::unique_ptr<PortBackend> openPortBackend(std::uint16_t base, const std::string& namedLink,
                                             std::string& error, const std::string& portNode = "");
