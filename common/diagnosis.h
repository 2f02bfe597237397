// Why something cannot be done and what to do about it, as data: the
// senders print it on one line, orvoprobe lays each finding and remedy on
// rows of their own, and neither reads prose back into parts.
#pragma once

#include <string>
#include <utility>
#include <vector>

// One thing found, with what to do about it; either may be empty.
struct Said {
  Said(std::string found = "", std::string toDo = "", bool inBrackets = false,
       bool newSentence = false)
      : finding(std::move(found)),
        remedy(std::move(toDo)),
        remedyInBrackets(inBrackets),
        startsSentence(newSentence) {}

  std::string finding;
  std::string remedy;  // what to do, or the question to ask oneself
  // On one line the remedy follows its finding in brackets, not after ": ".
  bool remedyInBrackets = false;
  // On one line this starts a sentence of its own, after ". ", not "; ".
  bool startsSentence = false;
};

struct Diagnosis {
  // What could not be done, when what is said after it tells why:
  // "cannot open /dev/parport0".
  std::string subject;
  std::vector<Said> said;
  bool fullStop = false;  // the line ends with "."

  Diagnosis() = default;
  // What was found and what to do about it.
  explicit Diagnosis(std::string finding, std::string remedy = "", bool remedyInBrackets = false);
  // What could not be done, and why.
  static Diagnosis of(std::string subject, std::string why);

  // Adds what else was found and what to do about it.
  Diagnosis& also(Said more);
  // Adds all that another diagnosis says, its subject as part of its first
  // finding.
  Diagnosis& followedBy(const Diagnosis& more);
  // What it says as what could not be done: a subject said before becomes
  // part of the first finding.
  Diagnosis& about(const std::string& what);

  bool empty() const { return subject.empty() && said.empty(); }
  // All of it on one line, as the senders print it.
  std::string line() const;
};

// What the system refused, and errno's reason: "cannot open the wire file
// /tmp/w: No such file or directory".
Diagnosis systemFailure(const std::string& what, const std::string& path);
