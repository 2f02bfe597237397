// kadrix and peloran, for the tests that run each of them alike: what each
// is given for an object of a given size, and where their texts and pace
// differ.
#pragma once

#include <cstddef>
#include <ostream>
#include <vector>

#include "tests/container_builder.h"
#include "tests/process.h"

// What the device receives of an object of `size` bytes, whichever sender
// took it over.
inline std::vector<unsigned char> senderObject(std::size_t size) { return patternBytes(size); }

// Its place in kSenders, for tables with a column per sender.
enum SenderIndex { Kadrix, Peloran };

struct Sender {
  const char* name;
  SenderIndex index;
  // The file the sender is given, holding an object of `size` bytes.
  std::vector<unsigned char> (*input)(std::size_t size);
  // The first word of its "file not found" line, and its name in its usage.
  const char* errorWord;
  const char* usageName;
  // Between releasing the lines and the first bit.
  double pauseSeconds;
  // The read that takes the second block of a 100000-byte object.
  const char* secondBlockRead;
};

inline void PrintTo(const Sender& sender, std::ostream* out) { *out << sender.name; }

inline const Sender kSenders[] = {
    {"kadrix", Kadrix, [](std::size_t size) { return senderObject(size); }, "Erreur", "KADRIX", 0.5,
     "fread 4"},
    {"peloran", Peloran,
     [](std::size_t size) {
       return container({{"APP", senderObject(size)}});
     },
     "Error", "PELORAN", 0.2, "fread 5"},
};
