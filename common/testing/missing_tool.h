// Tests that need an outside tool (a program or package the system has or has not) skip on a
// developer's partial machine, saying which, and fail under scripts/test, which installs every tool
// the tests use: there a missing tool is a fault of the run, and a skip would hide the cases it
// stops.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace koa::test {

// True when KOA_TEST_STRICT is set and not "0" (scripts/test sets it).
inline bool StrictTestRun() {
  const char* strict = std::getenv("KOA_TEST_STRICT");
  return strict && *strict && std::strcmp(strict, "0") != 0;
}

}  // namespace koa::test

// Ends the test: a skip with `why` on a partial machine, a failure under a strict run. A statement
// of its own, safe as the branch of an if without braces.
#define KOA_MISSING_TOOL(why)                                                          \
  do {                                                                                 \
    if (::koa::test::StrictTestRun())                                                  \
      GTEST_FAIL() << (why) << " (KOA_TEST_STRICT: scripts/test installs every tool)"; \
    else                                                                               \
      GTEST_SKIP() << (why);                                                           \
  } while (0)
