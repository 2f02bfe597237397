#include "link/link_kinds.h"

#include <cstdio>
#include <cstdlib>

#include "common/decimal.h"
#include "common/say.h"
#include "link/bridge_link.h"
#include "link/port_text.h"
#include "ports/backends.h"
#include "ports/parports.h"
#include "ports/ports.h"

namespace {

std::unique_ptr<ByteLink> bitLinkOver(std::unique_ptr<PortBackend> port,
                                      const LinkTimeouts& timeouts) {
  if (!port) return nullptr;
  return std::make_unique<BitLink>(std::move(port), timeouts);
}

// The address a port text gives the port line; the base of the ppdev
// device it names, when it names one.
bool chooseAddress(const char* portText, const LinkSettings&, PortChoice& choice, Diagnosis&) {
  choice.base =
      portText == nullptr ? DEFAULT_PORT : *portAddress(portText, PortTextRule::AsTheSendersRead);
  choice.named = hexAddress(choice.base);
  return true;
}

bool choosePpdevDevice(const char* portText, const LinkSettings&, PortChoice& choice,
                       Diagnosis& error) {
  if (!resolvePortDevice(portText, choice.base, error)) return false;
  choice.path = portText;
  choice.named = choice.path + " at " + hexAddress(choice.base);
  return true;
}

// The named link is used whatever the port argument says, and the port
// line shows the address that argument names, or the number a device that
// is no port reads as.
bool chooseNamedLink(const char* portText, const LinkSettings& settings, PortChoice& choice,
                     Diagnosis&) {
  Diagnosis unused;
  if (!isPortPath(portText) || !choosePpdevDevice(portText, settings, choice, unused))
    chooseAddress(portText, settings, choice, unused);
  choice.path = settings.namedLink;
  choice.named = settings.namedLink;
  return true;
}

// A bridge has no address: the port line shows the default one, as for a
// named link whose port text gives none.
bool chooseSerialPort(const char* portText, const LinkSettings&, PortChoice& choice, Diagnosis&) {
  choice.base = DEFAULT_PORT;
  choice.path = portText;
  choice.named = portText;
  return true;
}

const LinkKind kKinds[] = {
    {"the link ORVO_LINK names",
     [](const char*, const LinkSettings& settings) { return !settings.namedLink.empty(); },
     chooseNamedLink,
     [](const PortChoice& choice, const LinkTimeouts& timeouts, Diagnosis& error) {
       return bitLinkOver(openNamedLink(choice.path, error), timeouts);
     }},
    // Before the ppdev devices, whose row takes any text with a "/".
    {"a bridge on a serial port",
     [](const char* portText, const LinkSettings&) { return namesSerialPort(portText); },
     chooseSerialPort,
     [](const PortChoice& choice, const LinkTimeouts& timeouts, Diagnosis& error) {
       return openBridgeLink(choice.path, timeouts, error);
     }},
    {"a ppdev device",
     [](const char* portText, const LinkSettings&) { return isPortPath(portText); },
     choosePpdevDevice,
     [](const PortChoice& choice, const LinkTimeouts& timeouts, Diagnosis& error) {
       return bitLinkOver(openPortByNode(choice.path, choice.base, error), timeouts);
     }},
    {"an address", [](const char*, const LinkSettings&) { return true; }, chooseAddress,
     [](const PortChoice& choice, const LinkTimeouts& timeouts, Diagnosis& error) {
       return bitLinkOver(openPortByAddress(choice.base, error), timeouts);
     }},
};

}  // namespace

bool readLinkSettings(const char* program, LinkSettings& settings) {
  if (const char* named = std::getenv("ORVO_LINK"); named != nullptr) settings.namedLink = named;
  const char* text = std::getenv("ORVO_TIMEOUT");
  if (text == nullptr || *text == '\0') return true;
  double seconds = 0;
  if (!parseDecimal(text, seconds)) {
    sayOnStderr(
        "%s: ORVO_TIMEOUT=%s is not a number of seconds: give how long to wait for the "
        "device in plain decimal (such as 30 or 2.5), or 0 to wait for ever\n",
        program, text);
    return false;
  }
  settings.timeouts = {seconds, seconds};
  return true;
}

std::span<const LinkKind> linkKinds() { return kKinds; }

std::optional<PortChoice> selectPort(const char* portText, const LinkSettings& settings,
                                     Diagnosis& error) {
  for (const LinkKind& kind : linkKinds()) {
    if (!kind.takes(portText, settings)) continue;
    PortChoice choice;
    choice.kind = &kind;
    if (!kind.choose(portText, settings, choice, error)) return std::nullopt;
    OUT_PORT = choice.base;
    IN_PORT = static_cast<std::uint16_t>(choice.base + 1);
    return choice;
  }
  return std::nullopt;
}

std::unique_ptr<ByteLink> openLink(const PortChoice& choice, const LinkTimeouts& timeouts,
                                   Diagnosis& error) {
  return choice.kind->open(choice, timeouts, error);
}
