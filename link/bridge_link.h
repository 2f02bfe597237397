// The second engine behind the byte link: the bridge, a board on a USB
// serial port that does the bit handshake itself (docs/bridge.md).
#pragma once

#include <memory>
#include <string>

#include "common/diagnosis.h"
#include "link/byte_link.h"

// Whether a port text names a serial port: /dev/tty..., /dev/serial/...,
// /dev/pts/..., or a link to one.
bool namesSerialPort(const char* portText);

// Opens the bridge on the port, waiting for its hello; null, with what
// failed and what to do in error, when it cannot be had.
std::unique_ptr<ByteLink> openBridgeLink(const std::string& path, const LinkTimeouts& timeouts,
                                         Diagnosis& error);
