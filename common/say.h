// The one way the kit writes a message of its own to stderr: laid out
// within 80 columns (layOutMessage), whole, in one write.
#pragma once

// As printf, to stderr, laid out.  errno is as it was before.
void sayOnStderr(const char* format, ...) __attribute__((format(printf, 1, 2)));
