/*
 * Builds a diagnosis from a subject and a list of findings with remedies, then renders it as one
 * line. The combining methods change the object and return it, so calls can be chained. Where a
 * subject would be lost, withSubjectInFirst folds it into the first finding.
 */
#include "common/diagnosis.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

std::string joined(const std::string& first, const std::string& then) {
  if (first.empty()) return then;
  if (then.empty()) return first;
  return first + ": " + then;
}

// The subject as the start of the first finding.
std::vector<Said> withSubjectInFirst(const Diagnosis& diagnosis) {
  std::vector<Said> said = diagnosis.said;
  if (diagnosis.subject.empty()) return said;
  if (said.empty()) return {Said{diagnosis.subject}};
  said.front().finding = joined(diagnosis.subject, said.front().finding);
  return said;
}

std::string clause(const Said& said) {
  if (said.remedy.empty()) return said.finding;
  if (said.finding.empty()) return said.remedy;
  if (said.remedyInBrackets) return said.finding + " (" + said.remedy + ")";
  return said.finding + ": " + said.remedy;
}

}  // namespace

Diagnosis::Diagnosis(std::string finding, std::string remedy, bool remedyInBrackets)
    : said{Said{std::move(finding), std::move(remedy), remedyInBrackets}} {}

Diagnosis Diagnosis::of(std::string subject, std::string why) {
  Diagnosis diagnosis(std::move(why));
  diagnosis.subject = std::move(subject);
  return diagnosis;
}

Diagnosis& Diagnosis::also(Said more) {
  said.push_back(std::move(more));
  return *this;
}

Diagnosis& Diagnosis::followedBy(const Diagnosis& more) {
  // The helper returns a copy, so moving from its elements leaves more intact, even when more is
  // this object.
  for (Said& each : withSubjectInFirst(more)) said.push_back(std::move(each));
  return *this;
}

Diagnosis& Diagnosis::about(const std::string& what) {
  // Must run before subject is overwritten: "cannot open F" with finding "denied" becomes the
  // finding "cannot open F: denied" under the new subject.
  said = withSubjectInFirst(*this);
  subject = what;
  return *this;
}

Diagnosis systemFailure(const std::string& what, const std::string& path) {
  // Reads errno here, so call this before anything else can change it.
  return Diagnosis::of(what + " " + path, std::strerror(errno));
}

std::string Diagnosis::line() const {
  std::string out = subject;
  for (std::size_t k = 0; k < said.size(); ++k) {
    std::string text = clause(said[k]);
    if (k == 0) {
      if (!out.empty()) out += ": ";
    } else {
      out += said[k].startsSentence ? ". " : "; ";
    }
    // The cast matters: toupper is undefined for negative char values other than EOF.
    if (said[k].startsSentence && !text.empty())
      text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    out += text;
  }
  return fullStop ? out + "." : out;
}
