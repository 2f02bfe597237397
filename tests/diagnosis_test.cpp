#include "common/diagnosis.h"

#include <gtest/gtest.h>

namespace {

// The one line the senders print, from the parts the probe lays out.
TEST(Diagnosis, OneLineJoinsItsParts) {
  struct Case {
    const char* what;
    Diagnosis diagnosis;
    const char* line;
  };
  const Case cases[] = {
      {"a finding alone", Diagnosis("both released"), "both released"},
      {"a remedy after its finding", Diagnosis("denied on P", "join the group"),
       "denied on P: join the group"},
      {"a remedy in brackets", Diagnosis("no port", "load it", true), "no port (load it)"},
      {"a subject and why", Diagnosis::of("cannot open P", "No such file"),
       "cannot open P: No such file"},
      {"a remedy alone after a finding", Diagnosis("busy").also({"", "turn it off and on"}),
       "busy; turn it off and on"},
      {"a sentence of its own, capitalised, and a full stop",
       [] {
         Diagnosis d("no port");
         d.also({"", "to use the wire, set it", false, true});
         d.fullStop = true;
         return d;
       }(),
       "no port. To use the wire, set it."},
      {"a subject put before one",
       Diagnosis::of("cannot have P", "Busy").about("cannot reach 0x378"),
       "cannot reach 0x378: cannot have P: Busy"},
      {"a remedy alone under a subject",
       Diagnosis().also({"", "is it on?"}).about("no answer within 5 s"),
       "no answer within 5 s: is it on?"},
      {"another diagnosis after one",
       Diagnosis("first", "do this").followedBy(Diagnosis::of("second", "why")),
       "first: do this; second: why"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.diagnosis.line(), c.line) << c.what;
}

// A subject put before another keeps the old one as the start of the first
// finding, where the probe shows it on a row of its own.
TEST(Diagnosis, ASubjectPutBeforeAnotherJoinsTheFirstFinding) {
  Diagnosis d = Diagnosis::of("cannot have P", "Busy").about("cannot reach 0x378");
  EXPECT_EQ(d.subject, "cannot reach 0x378");
  ASSERT_EQ(d.said.size(), 1u);
  EXPECT_EQ(d.said[0].finding, "cannot have P: Busy");
  EXPECT_EQ(d.said[0].remedy, "");
}

}  // namespace
