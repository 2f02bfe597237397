// Choosing the way to reach the parallel port: the virtual link, the
// kernel's ppdev driver, or direct I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/diagnosis.h"
#include "ports/port_backend.h"

// One opener per way a port is named; each returns null on failure and says
// in `error` what was tried and how to put it right.

// The port at base address `base`: the ppdev device with that address, and
// direct I/O only when the kernel knows no port there (a port the kernel has
// is reached through ppdev or not at all).
std::unique_ptr<PortBackend> openPortByAddress(std::uint16_t base, Diagnosis& error);

// The port a ppdev device node was named by; `base` is its address, read
// from the system, for the messages.
std::unique_ptr<PortBackend> openPortByNode(const std::string& node, std::uint16_t base,
                                            Diagnosis& error);

// The link ORVO_LINK names, used instead of any port: a wire file of orvosim
// or a ppdev device node.
std::unique_ptr<PortBackend> openNamedLink(const std::string& path, Diagnosis& error);
