// The ways to name a link, in one table: what each takes, how the choice is
// made and how the link is opened.  The senders and orvoprobe choose and
// open through it alike.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "link/byte_link.h"
#include "link/driver.h"

// How the link is to be had, from the environment: ORVO_LINK names the
// link to use, ORVO_TIMEOUT how long a wait on the device may last.
struct LinkSettings {
  std::string namedLink;
  LinkTimeouts timeouts;
};

// Reads the settings.  False, with the reason on stderr, when one is wrong.
bool readLinkSettings(const char* program, LinkSettings& settings);

struct LinkKind;

// The link a port text and the settings name.
struct PortChoice {
  const LinkKind* kind = nullptr;
  // The address the port line shows: the one the text names, or the base
  // of the ppdev device it names.
  std::uint16_t base = DEFAULT_PORT;
  // The device or file the link is opened by; empty for an address.
  std::string path;
  // The link as a person names it: "0x378", "/dev/parport0 at 0x378".
  std::string named;
};

struct LinkKind {
  const char* what;  // for a person: "a ppdev device"
  // Whether the port text (null when none was given) and the settings name
  // a link of this kind.
  bool (*takes)(const char* portText, const LinkSettings& settings);
  // Fills in the choice; false, with the reason and its remedy in error,
  // when the link it names cannot be.
  bool (*choose)(const char* portText, const LinkSettings& settings, PortChoice& choice,
                 Diagnosis& error);
  // Opens the link chosen; null, with the reason and its remedy in error.
  std::unique_ptr<ByteLink> (*open)(const PortChoice& choice, const LinkTimeouts& timeouts,
                                    Diagnosis& error);
};

// The kinds in the order they are tried: the first that takes a port text
// is the one it names.
std::span<const LinkKind> linkKinds();

// What the programs set OUT_PORT and IN_PORT by: chooses the link the port
// text and the settings name and sets them to its address.  None, with the
// reason in error, when that link cannot be.
std::optional<PortChoice> selectPort(const char* portText, const LinkSettings& settings,
                                     Diagnosis& error);

// Opens the link a choice names.
std::unique_ptr<ByteLink> openLink(const PortChoice& choice, const LinkTimeouts& timeouts,
                                   Diagnosis& error);
