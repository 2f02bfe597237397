// How each port backend is opened; the backends themselves live one a file
// (wire_port.cpp, ppdev_port.cpp, direct_port.cpp) behind port_backend.h.
// Each opener returns null with the reason and its remedy in `error` when
// the port cannot be had.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "common/diagnosis.h"
#include "ports/port_backend.h"

// The virtual link: a wire file made by orvosim.
std::unique_ptr<PortBackend> openWirePort(const std::string& path, Diagnosis& error);

// A ppdev device node, opened and claimed for this program alone.
std::unique_ptr<PortBackend> openPpdevPort(const std::string& node, Diagnosis& error);

// Direct I/O at a base address where a parallel port is known to sit.
std::unique_ptr<PortBackend> openDirectPort(std::uint16_t base, Diagnosis& error);

// The address as the messages show it: 0x378.
inline std::string hexAddress(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}
