// A wire file cut short (truncated) under a side that has it mapped makes
// every access to the lost page raise SIGBUS, which would end the program
// with its lines asserted and its files left behind.  A guarded mapping
// turns that into an orderly end instead: a message on stderr, the actions
// armed on the ending signals run (lines released, files removed), exit
// status EXIT_WIRE_CUT.
#pragma once

#include <cstddef>
#include <string>

#include "common/exit_status.h"

namespace wire {

// Guards the mapping [map, map + size); message is what the program says
// when the mapping is lost.  False when all the slots are taken.
bool guardMapping(void* map, std::size_t size, const std::string& message);
// Before the mapping goes.
void unguardMapping(void* map);
// The mapping is cut short where no access faults (a truncation that
// leaves part of the page): ends the program as a lost page does.
[[noreturn]] void endCutMapping(void* map);

}  // namespace wire
